// The close at exit: a store close that hangs (a request in flight holding its database)
// cannot keep the process from ending for longer than the limit.
#include "apps/halvoren_studio/studio_stores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace halvoren {
namespace {

using namespace std::chrono_literals;

TEST(StudioStores, CloseWaitsAtMostTheLimit) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_within(
        [finished] {
            std::this_thread::sleep_for(20s);
            finished->store(true);
        },
        200ms));
    // Well under the task's 20 s, whatever the machine's load.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(finished->load());

    bool ran = false;
    EXPECT_TRUE(run_within([&ran] { ran = true; }, 10s));
    EXPECT_TRUE(ran);

    // Without stores there is nothing to wait for.
    EXPECT_TRUE(close_studio_stores_within(open_studio_stores(), 1000ms));
}

}  // namespace
}  // namespace halvoren
