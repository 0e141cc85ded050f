#include "engine/runtime/error/runtime_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace halvoren {
namespace {

// Each error reads with one kind prefix: its own, or the one the wrapped error already says.
TEST(RuntimeError, OneKindPrefix) {
    const platform::OsError os{ENOENT, "/m.gguf"};
    const std::string no_file = std::string("No such file or directory (/m.gguf)");
    ASSERT_EQ(os.message(), no_file);
    struct Case {
        RuntimeError error;
        std::string message;
    };
    const Case cases[] = {
        {RuntimeError(os), "I/O error: " + no_file},
        // The GGUF reader's I/O error already says "I/O error: ".
        {RuntimeError(GgufError::os_error(os)), "I/O error: " + no_file},
        {RuntimeError(GgufError::unsupported_version(7)), "core error: unsupported GGUF version 7 (supported: 2, 3)"},
        // Streamer and compute texts come with their own kind when they wrap one.
        {RuntimeError::stream("core error: bad"), "core error: bad"},
        {RuntimeError::stream("I/O error: " + no_file), "I/O error: " + no_file},
        {RuntimeError::stream("layer index 9 out of range"), "stream error: layer index 9 out of range"},
        {RuntimeError::compute("compute error: x"), "compute error: x"},
        {RuntimeError::invalid_config("GGUF missing `{arch}.attention.head_count`"),
         "invalid runtime configuration: GGUF missing `{arch}.attention.head_count`"},
        {RuntimeError::http("runtime lock poisoned"), "HTTP server error: runtime lock poisoned"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(RuntimeError, WrappedErrorsStayReadable) {
    RuntimeError core = GgufError::duplicate_tensor_name("a");
    ASSERT_TRUE(core.core_error());
    EXPECT_EQ(core.core_error()->kind, GgufError::Kind::DuplicateTensorName);
    EXPECT_EQ(RuntimeError::http("bad image").text(), "bad image");
    EXPECT_EQ(fmt::format("{}", RuntimeError::json("x")), "JSON parse error: x");
    RuntimeError io = platform::OsError{EACCES, "/x"};
    ASSERT_TRUE(io.os_error());
    EXPECT_EQ(io.os_error()->code, EACCES);
}

}  // namespace
}  // namespace halvoren
