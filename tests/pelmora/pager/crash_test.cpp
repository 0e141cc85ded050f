// Crash safety: a child commits numbered transactions and is killed at random moments; the
// fault-injecting file layer does the same in-process. After every reopen each acknowledged
// transaction is present and none is partly present.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "pelmora/pager/fault_storage.h"
#include "pelmora/pager/pager.h"
#include "pelmora/pager/power_loss_storage.h"
#include "tests/support/temp_dir.h"

namespace pelmora {
namespace {

constexpr uint32_t kFirstPage = 2;
// Each transaction writes pages 2..25: more than a cache of kCachePages lets it keep unsaved,
// so every transaction also spills pages to the log before its commit.
constexpr uint32_t kPages = 24;
constexpr size_t kCachePages = 8;

PageImage stamped(uint32_t k, uint32_t page) {
    PageImage img(4096, std::byte{0});
    // The number at the start and a page-specific pattern across the page, so a torn or
    // mixed page cannot look whole.
    for (size_t off = 0; off + 8 <= 4096 - kPageReserve; off += 512) {
        store_u32(&img[off], k);
        store_u32(&img[off + 4], k * 31 + page);
    }
    return img;
}

// The transaction number all pages agree on, or -1 when they disagree or are damaged.
int64_t committed_number(Pager& p) {
    if (p.page_count() < kFirstPage + kPages - 1) return 0;
    int64_t k = -1;
    for (uint32_t i = 0; i < kPages; ++i) {
        auto img = p.get_page(kFirstPage + i);
        if (!img) return -1;
        uint32_t v = load_u32(img->data());
        if (*img != stamped(v, kFirstPage + i)) return -1;
        if (k == -1) k = v;
        if (k != v) return -1;
    }
    return k;
}

// One transaction k: allocate the pages on the first one, then stamp them all.
DbResult<void> commit_number(Pager& p, uint32_t k) {
    if (auto r = p.begin_transaction(); !r) return r;
    while (p.page_count() < kFirstPage + kPages - 1) {
        if (auto n = p.allocate_page(); !n) return std::unexpected(n.error());
    }
    for (uint32_t i = 0; i < kPages; ++i) {
        if (auto r = p.write_page(kFirstPage + i, stamped(k, kFirstPage + i)); !r) return r;
    }
    return p.commit();
}

[[noreturn]] void child_commit_forever(const std::string& db, int ack_fd) {
    auto p = Pager::open(db, PagerOptions{.cache_capacity = kCachePages});
    if (!p) _exit(3);
    (*p)->set_checkpoint_threshold(40);  // checkpoints every few transactions
    int64_t k = committed_number(**p);
    if (k < 0) _exit(4);
    for (uint32_t next = static_cast<uint32_t>(k) + 1;; ++next) {
        if (!commit_number(**p, next)) _exit(5);
        if (write(ack_fd, &next, sizeof next) != sizeof next) _exit(6);
    }
}

int rounds_from_env(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

TEST(CrashSafety, SigkillAtRandomMomentsKeepsEveryAcknowledgedTransaction) {
    halvoren::testing::TempDir dir;
    const std::string db = dir.file("crash.pelmo");
    const int rounds = rounds_from_env("PELMORA_CRASH_ROUNDS", 400);
    std::mt19937 rng(12345);
    int64_t floor = 0;  // highest number known to be committed
    int killed_after_ack = 0;
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            child_commit_forever(db, fds[1]);
        }
        close(fds[1]);
        // Kill inside the commit stream: after a random number of acknowledged commits, then
        // a little later, so the kill lands anywhere within the next commit.
        const int wanted = std::uniform_int_distribution<int>(1, 6)(rng);
        int acked = 0;
        uint32_t ack = 0;
        while (acked < wanted && read(fds[0], &ack, sizeof ack) == sizeof ack) {
            floor = std::max<int64_t>(floor, ack);
            ++acked;
        }
        usleep(std::uniform_int_distribution<int>(0, 2500)(rng));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << WEXITSTATUS(status);
        while (read(fds[0], &ack, sizeof ack) == sizeof ack) floor = std::max<int64_t>(floor, ack);
        close(fds[0]);
        if (acked > 0) ++killed_after_ack;

        auto p = Pager::open(db, PagerOptions{});
        ASSERT_TRUE(p) << p.error().message();
        int64_t k = committed_number(**p);
        ASSERT_GE(k, 0) << "round " << round << ": a transaction is partly present";
        ASSERT_GE(k, floor) << "round " << round << ": an acknowledged transaction is missing";
        floor = k;
    }
    EXPECT_GE(killed_after_ack * 10, rounds * 9) << "too few kills landed after an acknowledged commit";
}

// A power cut keeps only what reached stable storage, unlike a killed process whose writes
// stay in the page cache: a commit that skipped or ignored its sync is lost here.
class PowerLoss : public ::testing::TestWithParam<PowerCut> {};

TEST_P(PowerLoss, EveryAcknowledgedCommitSurvivesAndNoneIsPartial) {
    halvoren::testing::TempDir dir;
    const std::string db = dir.file("power.pelmo");
    auto disk = std::make_shared<PowerLossStorage>();
    std::mt19937_64 rng(GetParam() == PowerCut::LoseUnsynced ? 99 : 4242);
    const int rounds = rounds_from_env("PELMORA_POWER_ROUNDS", 300);
    int64_t floor = 0;
    for (int round = 0; round < rounds; ++round) {
        PagerOptions o;
        o.storage = disk;
        o.cache_capacity = kCachePages;
        auto p = Pager::open(db, o);
        ASSERT_TRUE(p) << "round " << round << ": " << p.error().message();
        (*p)->set_checkpoint_threshold(30);
        int64_t k = committed_number(**p);
        ASSERT_GE(k, 0) << "round " << round << ": a transaction is partly present";
        ASSERT_GE(k, floor) << "round " << round << ": an acknowledged transaction is missing";
        floor = k;
        // The power goes off somewhere within the next few commits (open wrote nothing new yet).
        disk->cut_after(std::uniform_int_distribution<uint64_t>(0, 120)(rng));
        for (uint32_t next = static_cast<uint32_t>(k) + 1;; ++next) {
            if (!commit_number(**p, next)) break;
            floor = next;
        }
        ASSERT_TRUE(disk->fired()) << "round " << round;
        p->reset();
        disk->power_cut(GetParam(), rng);
    }
    auto p = Pager::open(db, PagerOptions{.storage = disk});
    ASSERT_TRUE(p);
    EXPECT_GE(committed_number(**p), floor);
    EXPECT_GT(floor, rounds / 2);  // the rounds did commit
}

INSTANTIATE_TEST_SUITE_P(Cuts, PowerLoss, ::testing::Values(PowerCut::LoseUnsynced, PowerCut::TearUnsynced),
                         [](const auto& info) {
                             return info.param == PowerCut::LoseUnsynced ? std::string("LoseUnsynced")
                                                                         : std::string("TearUnsynced");
                         });

TEST(CrashSafety, FaultInjectedWritesKeepEveryAcknowledgedTransaction) {
    halvoren::testing::TempDir dir;
    const std::string db = dir.file("faults.pelmo");
    auto faulty = std::make_shared<FaultInjectingStorage>(posix_storage());
    std::mt19937 rng(777);
    const FaultKind kinds[] = {FaultKind::ShortWrite, FaultKind::NoSpace, FaultKind::FailedSync,
                               FaultKind::FailedTruncate};
    int64_t floor = 0;
    const int rounds = rounds_from_env("PELMORA_FAULT_ROUNDS", 300);
    for (int round = 0; round < rounds; ++round) {
        faulty->disarm();
        PagerOptions o;
        o.storage = faulty;
        o.cache_capacity = kCachePages;
        auto p = Pager::open(db, o);
        ASSERT_TRUE(p) << p.error().message();
        (*p)->set_checkpoint_threshold(30);
        int64_t k = committed_number(**p);
        ASSERT_GE(k, floor) << "round " << round;
        ASSERT_GE(k, 0) << "round " << round;
        floor = k;
        faulty->arm({kinds[rng() % 4], std::uniform_int_distribution<uint64_t>(0, 40)(rng), rng() % 2 == 0});
        for (uint32_t next = static_cast<uint32_t>(k) + 1; next < static_cast<uint32_t>(k) + 30; ++next) {
            auto r = commit_number(**p, next);
            if (!r) {
                if ((*p)->in_transaction()) (void)(*p)->rollback();
                break;
            }
            floor = next;
        }
        if (!faulty->fired() && (*p)->begin_transaction()) {
            // Cutting the log: a transaction that spilled pages, rolled back.
            for (uint32_t i = 0; i < kPages; ++i)
                if (!(*p)->write_page(kFirstPage + i, stamped(0, kFirstPage + i))) break;
            (void)(*p)->rollback();
        }
        EXPECT_TRUE(faulty->fired()) << "round " << round << ": the armed fault never fired";
        p->reset();  // as if the process ended here
    }
    faulty->disarm();
    auto p = Pager::open(db, PagerOptions{});
    ASSERT_TRUE(p);
    EXPECT_GE(committed_number(**p), floor);
}

TEST(LockFile, SecondProcessIsBusyAndTakesOverAfterSigkill) {
    halvoren::testing::TempDir dir;
    const std::string db = dir.file("shared.pelmo");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto p = Pager::open(db, PagerOptions{});
        char c = p ? 'r' : 'e';
        (void)!write(fds[1], &c, 1);
        for (;;) pause();
    }
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    ASSERT_EQ(c, 'r');
    auto busy = Pager::open(db, PagerOptions{});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), DbError::Kind::Busy);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    auto taken = Pager::open(db, PagerOptions{});
    ASSERT_TRUE(taken) << taken.error().message();
}

}  // namespace
}  // namespace pelmora
