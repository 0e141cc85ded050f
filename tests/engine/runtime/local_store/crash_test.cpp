// Durability of the project file: a child creating projects is killed with SIGKILL at random
// moments, and the file must always parse and hold every project the child acknowledged; a
// save cut short by a file-size limit is an I/O error that leaves the old file whole.
// HALVOREN_STORE_CRASH_ROUNDS raises the number of rounds (scripts/stress_local_store).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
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
        std::string acks;
        char buffer[4096];
        ssize_t got;
        // Every fourth round kills only after a first acknowledgement, so the check never
        // runs without one however slow the saves are on a busy machine.
        if (round % 4 == 0)
            while (acks.find('\n') == std::string::npos && (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
                acks.append(buffer, static_cast<size_t>(got));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);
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
    // The next load clears what the killed saves left behind.
    (void)LocalProjectStore::load_at(f.file);
    for (const auto& e : std::filesystem::directory_iterator(f.dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// At load, a temporary file of a save whose process died is removed; one of a process that
// still runs (this one, or pid 1) may yet be renamed into place and stays, as do files that
// are not the store's temporary files.
TEST(StoreCrash, StaleTemporaryFilesAreRemovedAtLoad) {
    testing::StoreFolder f;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child), own = std::to_string(::getpid());
    const std::vector<std::pair<std::string, bool>> files = {
        {"studio_projects.json.tmp-" + dead + "-0123456789abcdef", false},
        {"studio_projects.json.tmp-0123456789abcdef", false},  // an older build's name
        {"studio_projects.json.tmp-" + own + "-00ff00ff00ff00ff", true},
        {"studio_projects.json.tmp-1-00ff00ff00ff00ff", true},
        {"studio_projects.json.tmp-notes", true},
        {"studio_projects.json.tmp-" + dead + "-XYZ", true},
        {"studio_projects.json.unreadable-1700000000", true},
        {"other.json.tmp-" + dead + "-0123456789abcdef", true},
    };
    for (const auto& [name, kept] : files) testing::write_file(f.dir.file(name), "{}");
    std::filesystem::create_directory(f.dir.file("studio_projects.json.tmp-0123456789abcdee"));
    ASSERT_TRUE(f.open()->create_project("After", "", "", std::nullopt));
    for (const auto& [name, kept] : files) EXPECT_EQ(std::filesystem::exists(f.dir.file(name)), kept) << name;
    EXPECT_TRUE(std::filesystem::is_directory(f.dir.file("studio_projects.json.tmp-0123456789abcdee")));
}

// The files as a disk that loses power keeps them, the same idea as the pager's power-loss
// storage: a file's content survives from its last sync, a folder's entries (made, renamed,
// removed) from its last folder sync. After cut_after(n), the n+1-th change and every later
// one fail with EIO and change nothing, as if the machine had stopped there.
class PowerLossFiles final : public StoreFiles {
public:
    std::optional<std::string> read_file(const std::string& path) override {
        auto it = entries_.find(path);
        if (it == entries_.end()) return std::nullopt;
        return it->second->current;
    }
    std::vector<std::string> list_regular_files(const std::string& folder) override {
        std::vector<std::string> names;
        for (const auto& [path, node] : entries_)
            if (folder_of(path) == folder) names.push_back(path.substr(folder.size() + 1));
        return names;
    }
    StoreResult create_folders(const std::string&) override { return {}; }
    std::expected<std::unique_ptr<StoreFileWriter>, platform::OsError> create_new(const std::string& path) override {
        if (!powered()) return std::unexpected(eio());
        if (entries_.contains(path)) return std::unexpected(platform::OsError{EEXIST, path});
        auto node = std::make_shared<Node>();
        entries_[path] = node;
        return std::make_unique<Writer>(*this, node);
    }
    StoreResult rename_replace(const std::string& from, const std::string& to) override {
        if (!powered()) return std::unexpected(eio());
        auto it = entries_.find(from);
        if (it == entries_.end()) return std::unexpected(platform::OsError{ENOENT, from});
        auto node = it->second;
        entries_.erase(it);
        entries_[to] = node;
        return {};
    }
    StoreResult rename_no_replace(const std::string& from, const std::string& to) override {
        if (entries_.contains(to)) return std::unexpected(platform::OsError{EEXIST, to});
        return rename_replace(from, to);
    }
    StoreResult remove_file(const std::string& path) override {
        if (!powered()) return std::unexpected(eio());
        if (entries_.erase(path) == 0) return std::unexpected(platform::OsError{ENOENT, path});
        return {};
    }
    StoreResult sync_parent_folder(const std::string& path) override {
        if (!powered()) return std::unexpected(eio());
        const std::string folder = folder_of(path);
        std::erase_if(durable_entries_, [&](const auto& e) { return folder_of(e.first) == folder; });
        for (const auto& [p, node] : entries_)
            if (folder_of(p) == folder) durable_entries_[p] = node;
        return {};
    }

    // The power goes off and comes back.
    void power_cut() {
        entries_ = durable_entries_;
        for (auto& [path, node] : entries_) node->current = node->durable;
        armed_ = false;
    }
    void cut_after(uint64_t changes) {
        left_ = changes;
        armed_ = true;
    }

private:
    struct Node {
        std::string current, durable;
    };
    class Writer final : public StoreFileWriter {
    public:
        Writer(PowerLossFiles& files, std::shared_ptr<Node> node) : files_(files), node_(std::move(node)) {}
        StoreResult write_all(std::string_view text) override {
            if (!files_.powered()) return std::unexpected(eio());
            node_->current = text;
            return {};
        }
        StoreResult sync() override {
            if (!files_.powered()) return std::unexpected(eio());
            node_->durable = node_->current;
            return {};
        }

    private:
        PowerLossFiles& files_;
        std::shared_ptr<Node> node_;
    };

    static platform::OsError eio() { return platform::OsError{EIO, "power cut"}; }
    static std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
    bool powered() {
        if (!armed_) return true;
        if (left_ == 0) return false;
        --left_;
        return true;
    }

    std::map<std::string, std::shared_ptr<Node>> entries_, durable_entries_;
    uint64_t left_ = 0;
    bool armed_ = false;
};

// Power cuts at every step of a save: after a save that returned, the file holds it; a save
// cut short leaves the file as it was before, or as it would be after, and never broken.
TEST(StorePowerLoss, SavesThatReturnedSurviveACut) {
    auto files = std::make_shared<PowerLossFiles>();
    const std::string path = "/data/.halvoren/studio_projects.json";
    LocalStoreOptions options;
    options.files = files;
    std::set<std::string> acknowledged;
    for (uint64_t cut = 0; cut < 8; ++cut) {
        auto store = LocalProjectStore::load_at(path, options);
        files->cut_after(cut);
        auto created = store->create_project("Project " + std::to_string(cut), "", "", std::nullopt);
        if (created) acknowledged.insert(created->id);
        files->power_cut();
        const auto text = files->read_file(path);
        ASSERT_EQ(text.has_value(), !acknowledged.empty()) << "cut after " << cut << " changes";
        if (!text) continue;
        const StoreFileReading reading = read_store_text(*text);
        ASSERT_TRUE(reading.whole) << "cut after " << cut << " changes: " << *text;
        std::set<std::string> stored;
        for (const auto& p : reading.data.projects) stored.insert(p.id);
        for (const std::string& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << "cut after " << cut << ": lost " << id;
        EXPECT_LE(stored.size(), acknowledged.size() + 1);
    }
    EXPECT_GE(acknowledged.size(), 2u);  // the later cuts come after the whole save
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
