// A FIFO (or another file that is not regular) given as a model, projector or draft to any
// command stops it at once with the file's name, instead of a read that never returns.
#include "apps/halvoren/cli_main.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/fifo_reader_guard.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

TEST(CliNonRegularFiles, EveryCommandThatOpensAModelRefusesAFifo) {
    HALVOREN_SHARED_MODEL(model, "stories260K.gguf");
    testing::TempDir dir;
    const std::string fifo = dir.file("model.gguf");
    ASSERT_TRUE(testing::make_fifo(fifo));
    const std::string refused = fifo + " is not a regular file";
    struct Case {
        std::vector<std::string> args;
        std::string err;  // a line of standard error
    };
    const Case cases[] = {
        {{"inspect", fifo}, refused},
        {{"plan", fifo}, refused},
        {{"bench-io", fifo, "--passes", "1"}, refused},
        {{"bench-model", fifo, "--gen-tokens", "1"}, refused},
        {{"run", fifo, "-p", "x", "--max-tokens", "1"}, refused},
        {{"chat", fifo}, refused},
        // The options that name files check them before the model loads.
        {{"run", model, "-p", "x", "--max-tokens", "1", "--mmproj", fifo}, "--mmproj: not a file: " + fifo},
        {{"run", model, "-p", "x", "--max-tokens", "1", "--draft-model", fifo}, "--draft-model: not a file: " + fifo},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        args.insert(args.begin(), "halvoren");
        std::ostringstream out, err;
        int status = 0;
        EXPECT_TRUE(testing::returns_without_a_writer(fifo, [&] { status = cli_main(args, out, err); })) << joined;
        EXPECT_NE(status, 0) << joined;
        EXPECT_NE(err.str().find(c.err), std::string::npos) << joined << "\n" << err.str();
    }
}

}  // namespace
}  // namespace halvoren
