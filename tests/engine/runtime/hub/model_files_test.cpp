/*
 * Checks how a loose model reference becomes a list of files to delete, and what the deletion then
 * does on disk. Resolving turns a catalog id, display name, file name or path into one main file
 * plus the shards, partial downloads and projector that go with it; deleting accepts the same
 * references and reports names and freed bytes. Resolving leaves the files alone, so tests call it
 * first and delete afterwards. Links to an outside folder check that deletion stays within the
 * models folder, and the final test makes a removal fail halfway.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "engine/runtime/hub/model_files.h"
#include "platform/file.h"
#include "tests/engine/runtime/hub/hub_fixture.h"

namespace halvoren {
namespace {

using ModelFilesTest = halvoren::testing::HubFolderTest;
using platform::path_exists;

TEST_F(ModelFilesTest, CatalogReferencesResolveToTheCatalogFile) {
    const std::string file = model("Qwen3-8B-Q4_K_M.gguf", 10);
    // These spellings differ in case, in a space for the hyphen, in a ":latest" tag, in outer
    // blanks and in the optional extension. All must give the same file and catalog id.
    for (const char* ref : {"qwen3-8b", "QWEN3-8B", "qwen3-8b:latest", "Qwen3 8B", "  qwen3-8b\t", "Qwen3-8B-Q4_K_M",
                            "qwen3-8b-q4_k_m", "QWEN3-8B-Q4_K_M.GGUF", "Qwen3-8B-Q4_K_M.gguf"}) {
        auto r = resolve_model_files(ref);
        ASSERT_TRUE(r) << ref << ": " << r.error();
        EXPECT_EQ(r->path, file) << ref;
        EXPECT_EQ(r->catalog_id, "qwen3-8b") << ref;
        EXPECT_EQ(r->files, std::vector<std::string>{file}) << ref;
    }
    // A path reference works from the working folder too.
    auto by_path = resolve_model_files(file);
    ASSERT_TRUE(by_path);
    EXPECT_EQ(by_path->path, file);
}

TEST_F(ModelFilesTest, Errors) {
    model("notes.txt", 1);
    // The link sits inside the models folder but its target does not. The target decides, so the
    // link is refused just like the direct path.
    write_file(outside_ + "/far.gguf", 1);
    link(outside_ + "/far.gguf", models_ + "/far-link.gguf");
    link(models_ + "/notes.txt", models_ + "/notes-link.gguf");  // a .gguf name leading to a text file

    struct Case {
        std::string ref;
        std::string error;
    };
    const std::string outside = "refusing to delete file outside Halvoren models directory (~/.halvoren/models)";
    const Case cases[] = {
        {"   ", "missing model `path` or `name` to offload"},
        {"", "missing model `path` or `name` to offload"},
        {"nothing-here", "local model not found in models directory: nothing-here"},
        {" nothing-here ", "local model not found in models directory: nothing-here"},
        {outside_ + "/far.gguf", outside},
        {"far-link", outside},
        {"far-link.gguf", outside},
        {"../outside/far.gguf", outside},
        {"notes.txt", "only .gguf model files can be offloaded"},
        {"notes-link", "only .gguf model files can be offloaded"},
    };
    // Each bad reference goes through both calls, which must fail with the same text. Blanks
    // around a name are trimmed before it is quoted in the message.
    for (const auto& c : cases) {
        auto r = resolve_model_files(c.ref);
        ASSERT_FALSE(r) << c.ref;
        EXPECT_EQ(r.error(), c.error) << c.ref;
        auto d = delete_local_model(c.ref);
        ASSERT_FALSE(d) << c.ref;
        EXPECT_EQ(d.error(), c.error) << c.ref;
    }
    // Five of the cases lead to this file by path or link, and each was also passed to the delete
    // call.
    EXPECT_TRUE(path_exists(outside_ + "/far.gguf"));
}

TEST_F(ModelFilesTest, ShardsProjectorAndPartials) {
    const std::string s1 = model("big-00001-of-00003.gguf", 10);
    model("big-00002-of-00003.gguf.part", 5);  // middle shard still downloading
    const std::string s3 = model("big-00003-of-00003.gguf", 30);
    const std::string s1_part = model("big-00001-of-00003.gguf.part", 1);

    auto r = resolve_model_files("big-00001-of-00003");
    ASSERT_TRUE(r) << r.error();
    // Order matters here: finished shards in number order, then the partial file. The gap at shard
    // 2 does not end the search, so shard 3 is still found.
    EXPECT_EQ(r->files, (std::vector<std::string>{s1, s3, s1_part}));
    EXPECT_FALSE(r->catalog_id);
}

TEST_F(ModelFilesTest, SharedProjectorStaysUntilItsLastModel) {
    const std::string a = model("SmolVLM-256M-Instruct-Q8_0.gguf", 100);
    const std::string proj = model("mmproj-SmolVLM-256M-Instruct-f16.gguf", 20);
    const std::string proj_part = model("mmproj-SmolVLM-256M-Instruct-f16.gguf.part", 2);
    const std::string b = model("smolvlm-256m-finetune.gguf", 50);  // pairs through the "smolvlm-256m" hint

    auto ra = resolve_model_files("smolvlm-256m");
    ASSERT_TRUE(ra) << ra.error();
    EXPECT_EQ(ra->catalog_id, "smolvlm-256m");
    EXPECT_EQ(ra->files, std::vector<std::string>{a});  // shared with b: not listed, nor its partial

    // Uses the display name this time, which must lead to the same model as the id above.
    auto report = delete_local_model("SmolVLM 256M Vision");
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->removed_files, std::vector<std::string>{"SmolVLM-256M-Instruct-Q8_0.gguf"});
    // Only the model's own 100 bytes count, since the projector is still needed by b.
    EXPECT_EQ(report->freed_bytes, 100u);
    EXPECT_EQ(report->catalog_id, "smolvlm-256m");
    EXPECT_FALSE(path_exists(a));
    EXPECT_TRUE(path_exists(proj));

    // Now b is the only model using the projector: it goes with b, and so does its partial.
    auto rb = resolve_model_files("smolvlm-256m-finetune");
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_EQ(rb->files, (std::vector<std::string>{b, proj, proj_part}));
    auto report_b = delete_local_model("smolvlm-256m-finetune.gguf");
    ASSERT_TRUE(report_b) << report_b.error();
    EXPECT_EQ(report_b->removed_files,
              (std::vector<std::string>{"smolvlm-256m-finetune.gguf", "mmproj-SmolVLM-256M-Instruct-f16.gguf",
                                        "mmproj-SmolVLM-256M-Instruct-f16.gguf.part"}));
    // 50 for the model, 20 for the projector and 2 for its partial file.
    EXPECT_EQ(report_b->freed_bytes, 72u);
    EXPECT_FALSE(path_exists(proj));
    EXPECT_FALSE(path_exists(proj_part));
}

TEST_F(ModelFilesTest, ProjectorOutsideTheFolderIsNeverSelected) {
    const std::string m = model("SmolVLM-256M-Instruct-Q8_0.gguf", 1);
    write_file(outside_ + "/mmproj-SmolVLM-256M-Instruct-f16.gguf", 1);
    link(outside_ + "/mmproj-SmolVLM-256M-Instruct-f16.gguf", models_ + "/mmproj-SmolVLM-256M-Instruct-f16.gguf");
    auto r = resolve_model_files("smolvlm-256m");
    ASSERT_TRUE(r) << r.error();
    // The projector's name would pair, but its link leads out of the folder, so only the model is
    // listed.
    EXPECT_EQ(r->files, std::vector<std::string>{m});
}

// Makes a file undeletable for the test's lifetime: a read-only folder for ordinary users,
// the immutable flag for root (skipped where the file system lacks it).
class Undeletable {
public:
    // Root ignores folder permissions, hence the two methods. If neither works, ok() stays false
    // and the caller has to skip its test.
    Undeletable(const std::string& folder, const std::string& file) : folder_(folder), file_(file) {
        if (geteuid() != 0) {
            // Removing a file needs write permission on its folder, not on the file, so this
            // blocks the removal of everything inside.
            ok_ = chmod(folder_.c_str(), 0555) == 0;
            return;
        }
        int fd = open(file_.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            // Adds one bit to the flags just read, so that the file's other attributes survive;
            // the destructor clears the same bit in the same way.
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ok_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) close(fd);
    }
    // Undoes the lock so that the folder can be cleaned up. As a local in the test body, the
    // object is destroyed before the fixture is torn down.
    ~Undeletable() {
        if (!immutable_) {
            chmod(folder_.c_str(), 0755);
            return;
        }
        int fd = open(file_.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            (void)ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) close(fd);
    }
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] bool immutable() const { return immutable_; }

private:
    std::string folder_, file_;
    bool ok_ = false;
    // Tells the test which file will fail: the flag protects one file, while a read-only folder
    // protects them all.
    bool immutable_ = false;
};

TEST_F(ModelFilesTest, RemovalFailureNamesTheFileAndKeepsEarlierRemovals) {
    const std::string first = model("locked-00001-of-00002.gguf", 1);
    const std::string second = model("locked-00002-of-00002.gguf", 1);
    // Comes after both files are written, because a read-only folder would refuse new ones.
    Undeletable lock(models_, second);
    if (!lock.ok()) GTEST_SKIP() << "cannot make a file undeletable here";
    auto d = delete_local_model("locked-00001-of-00002");
    ASSERT_FALSE(d);
    if (lock.immutable()) {
        EXPECT_EQ(d.error(), "failed to remove `locked-00002-of-00002.gguf` from disk: Operation not permitted");
        EXPECT_FALSE(path_exists(first));  // removed before the failure, and stays removed
    } else {
        // With the folder read-only, the very first removal fails, so the message names shard 1
        // and carries a different system error.
        EXPECT_EQ(d.error(), "failed to remove `locked-00001-of-00002.gguf` from disk: Permission denied");
    }
    EXPECT_TRUE(path_exists(second));
}

}  // namespace
}  // namespace halvoren
