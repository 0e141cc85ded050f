// The close at exit: it refuses new calls at once, waits for the call in flight (up to its
// limit, then gives the store up without saving), and once it holds the store saves the
// memory index cache to the end.
#include "apps/halvoren_studio/studio_store_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/apps/halvoren_studio/studio_fixture.h"

namespace halvoren {
namespace {

using namespace std::chrono_literals;

class StudioStores : public testing::StudioFixture {};

bool cache_current(const pelmora::Database& db) {
    return db.read_memory_index([](const pelmora::MemoryIndex& i) { return i.cache_current; });
}

TEST_F(StudioStores, CloseWaitsForTheCallInFlightThenSaves) {
    struct Case {
        const char* what;
        std::chrono::milliseconds limit;
        bool released_during_wait;
        bool saved;
    };
    for (const Case& c : {Case{"a call that outlasts the limit", 200ms, false, false},
                          Case{"a call that ends during the wait", 60s, true, true}}) {
        SCOPED_TRACE(c.what);
        auto opened = pelmora::Database::open(home.file(std::string(c.what) + ".pelmo"));
        ASSERT_TRUE(opened) << opened.error().message();
        ASSERT_TRUE(opened->remember_text("kept across the close", 0.5f, {}));
        const pelmora::Database watched = *opened;
        StoreHandle handle(std::move(*opened));
        ASSERT_FALSE(cache_current(watched));
        auto in_flight = std::make_unique<StoreHandle::Use>(*handle.get());
        const auto start = std::chrono::steady_clock::now();
        auto closed = std::async(std::launch::async, [&] { return handle.close(c.limit); });
        std::this_thread::sleep_for(300ms);
        // New calls are refused at once, not queued behind the close.
        auto late = handle.get();
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().message(), "HTTP server error: PelmoraDB store closed");
        if (c.released_during_wait) {
            EXPECT_EQ(closed.wait_for(0ms), std::future_status::timeout) << "the close did not wait for the call";
            in_flight.reset();
        }
        EXPECT_EQ(closed.get(), c.saved);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        EXPECT_EQ(cache_current(watched), c.saved);
        in_flight.reset();
    }
}

}  // namespace
}  // namespace halvoren
