// Eight threads mixing additions, searches, deletions, project changes and folder syncs on one
// store; afterwards the file reparses equal to memory. Also run under ThreadSanitizer by
// scripts/tsan_local_store.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/runtime/local_store/store_file.h"
#include "tests/engine/runtime/local_store/store_test_support.h"

namespace halvoren {
namespace {

// Each thread runs 25 steps, and (t + i) % 5 gives it every case five times while neighbouring
// threads are at different cases. Ten of the steps add documents under just two paths per thread:
// thread 2 adds when i % 5 is 3 or 4. Repeated additions to one path are thus part of the load.
TEST(StoreThreads, EightThreadsThenTheFileEqualsMemory) {
    testing::StoreFolder f;
    testing::TempDir tree;
    for (int i = 0; i < 20; ++i) testing::write_file(tree.file("f" + std::to_string(i) + ".md"), testing::prose("synced " + std::to_string(i)));
    auto store = f.open();
    auto shared = store->create_project("Shared", "", "", std::optional<std::string_view>(tree.path()));
    ASSERT_TRUE(shared.has_value());
    std::atomic<int> failures{0};
    // Workers count failures in an atomic, and the main thread asserts once after the joins.
    auto check = [&](bool ok) {
        if (!ok) ++failures;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it. The rest is shared by reference, so
        // the threads must be joined before this scope ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string rel = "t" + std::to_string(t) + "/n" + std::to_string(i % 5) + ".md";
                switch ((t + i) % 5) {
                    case 0:
                    case 1: {
                        auto a = store->add_document(shared->id, "n.md", rel, std::nullopt,
                                                     testing::prose("thread " + std::to_string(t) + " item " + std::to_string(i)));
                        check(a.has_value());
                        break;
                    }
                    case 2: {
                        auto hits = store->search(shared->id, "thread item synced", 5, std::nullopt);
                        check(hits.has_value() && hits->size() <= 5);
                        break;
                    }
                    case 3: {
                        auto docs = store->list_documents(shared->id);
                        check(docs.has_value());
                        // Two threads can list the same first document and both delete it, so
                        // deleting one that is already gone must still succeed.
                        if (docs && !docs->empty()) check(store->delete_document(shared->id, (*docs)[0].id).has_value());
                        break;
                    }
                    case 4: {
                        // Even threads sync the shared folder while odd ones create and update
                        // projects of their own, five times under the same name.
                        if (t % 2 == 0) {
                            auto r = store->sync_folder(shared->id);
                            check(r.has_value() && r->errors.empty());
                        } else {
                            auto p = store->create_project("T" + std::to_string(t), "", "", std::nullopt);
                            check(p.has_value() && store->update_project(p->id, ProjectUpdate{.description = "d"}).has_value());
                            check(store->list_projects().has_value());
                        }
                        break;
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto memory = store->snapshot();
    ASSERT_TRUE(memory.has_value());
    // The file is read with no flush or close before it, so changes must have reached the disk by
    // the time the store's calls return.
    auto disk = read_store_text(testing::read_file(f.file));
    EXPECT_TRUE(disk.whole);
    EXPECT_EQ(render_store_file(disk.data), render_store_file(*memory));
    // The statistics of memory agree with the documents.
    ProjectStoreData recomputed = *memory;
    // Recomputing on a copy must change nothing; a difference would mean that the running
    // statistics drifted during the concurrent changes.
    for (const auto& p : memory->projects) LocalProjectStore::doc_stats(recomputed, p.id);
    EXPECT_EQ(render_store_file(recomputed), render_store_file(*memory));
}

// An exception in the body does not escape with_lock. It becomes an error result and marks the
// lock, and later calls get the same error without their body being run.
TEST(StoreLock, AFailedBodyPoisonsTheLockForGood) {
    PoisoningLock<int> lock(1);
    auto ok = lock.with_lock([](int& v) -> std::expected<int, RuntimeError> { return v + 1; });
    EXPECT_EQ(ok.value(), 2);
    auto thrown = lock.with_lock([](int&) -> std::expected<int, RuntimeError> { throw std::bad_alloc(); });
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().text(), "rag store lock poisoned");
    EXPECT_TRUE(lock.poisoned());
    // The flag shows that the second body was skipped, which the returned error alone would not
    // prove.
    bool ran = false;
    auto after = lock.with_lock([&](int&) -> std::expected<int, RuntimeError> {
        ran = true;
        return 0;
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(after.error().kind(), RuntimeError::Kind::Http);
    EXPECT_EQ(after.error().text(), "rag store lock poisoned");
    // An ordinary error result does not poison.
    PoisoningLock<int> other(0);
    (void)other.with_lock([](int&) -> std::expected<int, RuntimeError> { return std::unexpected(RuntimeError::http("x")); });
    EXPECT_FALSE(other.poisoned());
}

}  // namespace
}  // namespace halvoren
