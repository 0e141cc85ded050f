#include "engine/runtime/error/runtime_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace halvoren {
namespace {

TEST(RuntimeError, DisplayTextsOfEveryKind) {
    using K = RuntimeError::Kind;
    const platform::OsError os{ENOENT, ""};
    const GgufError gguf = GgufError::unsupported_version(7);
    struct Case {
        RuntimeError error;
        K kind;
        std::string message;
    };
    const Case cases[] = {
        {RuntimeError(os), K::Io, std::string("I/O error: ") + std::strerror(ENOENT)},
        {RuntimeError(gguf), K::Core, "core error: unsupported GGUF version 7 (supported: 2, 3)"},
        {RuntimeError::stream("core error: bad"), K::Stream, "stream error: core error: bad"},
        {RuntimeError::compute("compute error: x"), K::Compute, "compute error: compute error: x"},
        {RuntimeError::invalid_config("hidden_batch length must be a positive multiple of hidden_dim"),
         K::InvalidConfig,
         "invalid runtime configuration: hidden_batch length must be a positive multiple of hidden_dim"},
        {RuntimeError::invalid_config("GGUF missing `{arch}.attention.head_count`"), K::InvalidConfig,
         "invalid runtime configuration: GGUF missing `{arch}.attention.head_count`"},
        {RuntimeError::missing_global_tensor("token_embd.weight"), K::MissingGlobalTensor,
         "missing required global tensor: token_embd.weight"},
        {RuntimeError::tokenizer("empty vocabulary"), K::Tokenizer, "tokenizer error: empty vocabulary"},
        {RuntimeError::json("unexpected trailing character at byte 4"), K::Json,
         "JSON parse error: unexpected trailing character at byte 4"},
        {RuntimeError::http(""), K::Http, "HTTP server error: "},
        {RuntimeError::http("runtime lock poisoned"), K::Http, "HTTP server error: runtime lock poisoned"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.to_string(), c.message);
    }
    EXPECT_EQ(static_cast<int>(K::Http), 8);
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
