#include "apps/halvoren/bench_io_command.h"

#include <gtest/gtest.h>

namespace halvoren {
namespace {

TEST(BenchIoOptions, Rules) {
    using Args = std::vector<std::string>;
    const auto o = parse_bench_io_options(Args{"--passes", "0", "--ring-slots", "0", "--workers", "64"});
    EXPECT_EQ(o.passes, 1u);
    EXPECT_EQ(o.ring_slots, 1u);
    EXPECT_EQ(o.workers, 8u);
}

}  // namespace
}  // namespace halvoren
