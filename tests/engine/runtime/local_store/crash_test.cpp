// Durability of the project file: a child creating projects is killed with SIGKILL at random
// moments, and the file must always parse and hold every project the child acknowledged; a
// save cut short by a file-size limit is an I/O error that leaves the old file whole.
// HALVOREN_STORE_CRASH_ROUNDS raises the number of rounds (scripts/stress_local_store).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "engine/runtime/local_store/store_file.h"
#include "tests/engine/runtime/local_store/store_test_support.h"

namespace halvoren {
namespace {

// In the child: create projects forever, writing each acknowledged id and a line break to `fd`.
[[noreturn]] void create_forever(const std::string& file, int fd) {
    auto store = LocalProjectStore::load_at(file);
    for (int i = 0;; ++i) {
        auto p = store->create_project("Round project " + std::to_string(i), std::string(i % 7 * 40, 'd'), "", std::nullopt);
        if (!p) _exit(3);
        const std::string line = p->id + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
    }
}

TEST(StoreCrash, KilledChildNeverLosesAcknowledgedProjects) {
    int rounds = 200;
    if (const char* r = std::getenv("HALVOREN_STORE_CRASH_ROUNDS")) rounds = std::max(1, std::atoi(r));
    testing::StoreFolder f;
    std::mt19937 random(12345);
    std::set<std::string> acknowledged;
    for (int round = 0; round < rounds; ++round) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            create_forever(f.file, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);
        std::string acks;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) acks.append(buffer, static_cast<size_t>(got));
        ::close(pipe_fds[0]);
        for (size_t start = 0, end; (end = acks.find('\n', start)) != std::string::npos; start = end + 1) {
            acknowledged.insert(acks.substr(start, end - start));
        }

        if (!std::filesystem::exists(f.file)) {
            ASSERT_TRUE(acknowledged.empty()) << "round " << round;
            continue;
        }
        auto reading = read_store_text(testing::read_file(f.file));
        ASSERT_TRUE(reading.whole) << "round " << round << ": the file does not parse whole";
        std::set<std::string> stored;
        for (const auto& p : reading.data.projects) stored.insert(p.id);
        for (const std::string& id : acknowledged) ASSERT_TRUE(stored.contains(id)) << "round " << round << ": lost " << id;
        // Temporary files of killed saves may stay; they never replace the file.
    }
    EXPECT_GT(acknowledged.size(), 0u);
}

TEST(StoreCrash, SaveCutShortByTheFileSizeLimit) {
    testing::StoreFolder f;
    {
        auto store = f.open();
        ASSERT_TRUE(store->create_project("Before", "", "", std::nullopt).has_value());
    }
    const std::string before = f.content();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        auto store = LocalProjectStore::load_at(f.file);
        auto p = store->create_project("Too big", std::string(20000, 'x'), "", std::nullopt);
        if (p) _exit(11);
        if (p.error().kind() != RuntimeError::Kind::Io) _exit(12);
        if (!p.error().os_error() || p.error().os_error()->code != EFBIG) _exit(13);
        // Memory keeps the change.
        auto listed = store->list_projects();
        _exit(listed && listed->size() == 2 ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(f.content(), before);
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(f.dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "the cut temporary file was not removed";
}

}  // namespace
}  // namespace halvoren
