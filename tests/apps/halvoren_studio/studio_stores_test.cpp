// The close at exit: it refuses new calls at once, waits for the call in flight (up to its
// limit, then gives the store up without saving), and once it holds the store saves the
// memory index cache to the end.
#include "apps/halvoren_studio/studio_store_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <future>
#include <span>
#include <thread>

#include "apps/halvoren_studio/studio_stores.h"
#include "pelmora/pager/storage.h"
#include "platform/directory.h"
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

// Files whose every flush takes `pause`: a store on them takes seconds to save.
class SlowSyncStorage final : public pelmora::Storage {
public:
    explicit SlowSyncStorage(std::chrono::milliseconds pause) : pause_(pause) {}
    std::expected<std::unique_ptr<pelmora::StorageFile>, platform::OsError> open(const std::string& path,
                                                                                pelmora::StorageOpen mode) override {
        auto file = pelmora::posix_storage()->open(path, mode);
        if (!file) return std::unexpected(file.error());
        return std::make_unique<File>(std::move(*file), pause_);
    }
    pelmora::OsResult sync_parent_directory(const std::string& path) override {
        return pelmora::posix_storage()->sync_parent_directory(path);
    }

private:
    class File final : public pelmora::StorageFile {
    public:
        File(std::unique_ptr<pelmora::StorageFile> inner, std::chrono::milliseconds pause)
            : inner_(std::move(inner)), pause_(pause) {}
        std::expected<size_t, platform::OsError> read_at(uint64_t offset, std::span<std::byte> out) override {
            return inner_->read_at(offset, out);
        }
        pelmora::OsResult write_at(uint64_t offset, std::span<const std::byte> data) override {
            return inner_->write_at(offset, data);
        }
        std::expected<uint64_t, platform::OsError> size() override { return inner_->size(); }
        pelmora::OsResult truncate(uint64_t length) override { return inner_->truncate(length); }
        pelmora::OsResult sync() override {
            if (slow.load()) std::this_thread::sleep_for(pause_);
            return inner_->sync();
        }
        static inline std::atomic<bool> slow{false};

    private:
        std::unique_ptr<pelmora::StorageFile> inner_;
        std::chrono::milliseconds pause_;
    };
    std::chrono::milliseconds pause_;

public:
    static void set_slow(bool on) { File::slow.store(on); }
};

// A studio started while the one before it is still saving its memory store (a save of
// over a second here): the stores are waited for while the gateway answers, the wait is said
// on standard error and in the memory list's answer, and the store opens once the save is
// done. With a short wait limit a store still held when the wait ends is tried again by the
// next request.
TEST_F(StudioStores, AStartDuringAnotherStudiosSaveWaitsThenOpens) {
    const std::string path = home.file(".halvoren/studio_memory.pelmo");
    for (const bool short_wait : {false, true}) {
        SCOPED_TRACE(short_wait ? "the wait ends before the save" : "the save ends during the wait");
        pelmora::PagerOptions options;
        options.storage = std::make_shared<SlowSyncStorage>(std::chrono::milliseconds(300));
        ASSERT_TRUE(platform::create_directories(home.file(".halvoren")));
        auto first = pelmora::Database::open(path, options);
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(first->remember_text(short_wait ? "saved by the second studio" : "saved by the first studio", 0.5f, {}));
        std::promise<void> saving;
        std::thread closing([&, db = std::move(*first)]() mutable {
            SlowSyncStorage::set_slow(true);
            saving.set_value();
            // The first studio's close: the save, then the handle goes and the lock with it.
            (void)db.save_index_snapshots();
            const auto until = std::chrono::steady_clock::now() + 1200ms;
            while (std::chrono::steady_clock::now() < until) {
                (void)db.save_index_snapshots();
            }
            SlowSyncStorage::set_slow(false);
        });
        saving.get_future().wait();

        std::ostringstream log;
        halvoren::StudioStores stores = open_studio_stores(&log, short_wait ? 100ms : 60s);
        auto early = stores.memory->list();
        ASSERT_FALSE(early) << "the store opened while another process held it";
        // The wait's own answer carries the lock's error too.
        EXPECT_NE(early.error().message().find(short_wait ? "Database busy: " : "waiting for another Halvoren Studio to finish saving"),
                  std::string::npos)
            << early.error().message();
        closing.join();
        std::expected<std::vector<MemoryItem>, RuntimeError> listed = std::unexpected(RuntimeError::http("not asked"));
        for (int i = 0; i < 600 && !listed; ++i) {
            listed = stores.memory->list();
            if (!listed) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_GE(listed->size(), 1u);
        EXPECT_NE(log.str().find("memory store is locked by another process"), std::string::npos) << log.str();
        EXPECT_NE(log.str().find(short_wait ? "each request tries it again" : "memory store opened after waiting"),
                  std::string::npos)
            << log.str();
        EXPECT_TRUE(close_studio_stores(stores));
    }
}

// The memories and documents are the user's own: ~/.halvoren 0700, the databases and their
// logs 0600, whether the stores make them or find them open to others.
TEST_F(StudioStores, DataFolderAndStoreFilesArePrivate) {
    auto mode_of = [](const std::string& path) {
        struct stat got {};
        return ::stat(path.c_str(), &got) == 0 ? got.st_mode & 07777 : 07777u;
    };
    const std::string folder = home.file(".halvoren");
    const std::vector<std::string> files = {folder + "/studio_memory.pelmo", folder + "/studio_memory.pelmo-wal",
                                            folder + "/studio_projects.pelmo", folder + "/studio_projects.pelmo-wal"};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "made by the stores" : "found open to others");
        halvoren::StudioStores stores = open_studio_stores();
        ASSERT_TRUE(stores.rag);
        ASSERT_TRUE(stores.memory->remember("a private note", 0.5f, {}));
        EXPECT_EQ(mode_of(folder), 0700u);
        for (const std::string& f : files) EXPECT_EQ(mode_of(f), 0600u) << f;
        for (const char* lock : {"/studio_memory.pelmo-lock", "/studio_projects.pelmo-lock"}) {
            EXPECT_EQ(mode_of(folder + lock), 0600u) << lock;
        }
        EXPECT_TRUE(close_studio_stores(stores));
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        for (const std::string& f : files) ASSERT_EQ(::chmod(f.c_str(), 0644), 0) << f;
    }
    halvoren::StudioStores reopened = open_studio_stores();
    auto kept = reopened.memory->list();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 2u);
    EXPECT_TRUE(close_studio_stores(reopened));
}

}  // namespace
}  // namespace halvoren
