#include "apps/halvoren/bench_compute_command.h"

#include <gtest/gtest.h>

namespace halvoren {
namespace {

TEST(BenchComputeOptions, Rules) {
    using Args = std::vector<std::string>;
    const auto o = parse_bench_compute_options(Args{"--cols", "1000", "--rows", "100", "--iters", "0"});
    EXPECT_EQ(o.cols, 1024u);
    EXPECT_EQ(o.rows, 256u);
    EXPECT_EQ(o.iters, 1u);
}

}  // namespace
}  // namespace halvoren
