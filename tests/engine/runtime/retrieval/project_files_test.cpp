/*
 * Checks the walk that gathers the readable files of a project folder into a ProjectFileScan. Each
 * test builds a temporary tree with write(), runs the walk through scan_of() and looks at three
 * results: files taken, a count of files skipped, and error lines. Unsuitable content is only
 * counted, whereas a path that cannot be read leaves an error line without being counted. Excluded
 * folders, links and whatever lies beyond the depth or file limit leave no trace in the result.
 */
#include "engine/runtime/retrieval/project_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "platform/directory.h"
#include "tests/support/temp_dir.h"

namespace halvoren::retrieval {
namespace {

// Plain prose that the walk accepts as text, so a file holding it is left out only for the reason
// a test sets up.
const std::string kProse = "This short note explains how the project is organised.\n";

// The path must contain a slash, since all before the last one is created as folders. A failed
// ASSERT here leaves only this helper; the calling test goes on.
void write(const std::string& path, const std::string& bytes) {
    auto slash = path.rfind('/');
    ASSERT_TRUE(platform::create_directories(path.substr(0, slash)).has_value());
    std::ofstream(path, std::ios::binary) << bytes;
}

ProjectFileScan scan_of(const std::string& root, const PdfTextReader& pdf = {}) {
    ProjectFileScan scan;
    // The root is passed twice because the walk takes both a base for relative paths and the
    // folder to read; they are the same at depth 0.
    collect_project_files(root, root, 0, scan, pdf);
    return scan;
}

// Keyed by relative path, so the checks do not depend on the order in which the system lists a
// folder.
std::map<std::string, std::string> by_rel_path(const ProjectFileScan& scan) {
    std::map<std::string, std::string> out;
    for (const auto& f : scan.files) out[f.rel_path] = f.filename;
    return out;
}

TEST(CollectProjectFiles, StopsAt500Files) {
    testing::TempDir dir;
    for (int i = 0; i < 600; ++i) write(dir.file("n" + std::to_string(i) + ".md"), kProse);
    auto scan = scan_of(dir.path());
    EXPECT_EQ(scan.files.size(), 500u);
    // The 100 files beyond the limit are neither counted as skipped nor reported.
    EXPECT_EQ(scan.skipped, 0u);
    EXPECT_TRUE(scan.errors.empty());
}

TEST(CollectProjectFiles, DepthLimitAndRelativePaths) {
    testing::TempDir dir;
    std::string ten = dir.path();
    // A file inside ten nested folders is still found; one folder deeper it is not.
    for (int i = 1; i <= 10; ++i) ten += "/d" + std::to_string(i);
    write(ten + "/deep10.md", kProse);
    write(ten + "/d11/deep11.md", kProse);
    write(dir.file("docs/guide.md"), kProse);
    auto files = by_rel_path(scan_of(dir.path()));
    // The size is checked before the lookups, because operator[] adds an empty entry for a missing
    // path.
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files["docs/guide.md"], "guide.md");
    EXPECT_EQ(files["d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/deep10.md"], "deep10.md");
}

TEST(CollectProjectFiles, SkipsNamedFoldersAndLinks) {
    testing::TempDir dir;
    // The mixed case of these names shows that excluded folders are matched without regard to
    // case, at the top and further down.
    write(dir.file("Node_Modules/a.md"), kProse);
    write(dir.file("sub/BUILD/b.md"), kProse);
    write(dir.file(".Git/c.md"), kProse);
    write(dir.file("outside/d.md"), kProse);
    write(dir.file("keep/e.md"), kProse);
    // Links to a folder and to a file are neither followed nor counted.
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("keep/linked").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("keep/e.md").c_str(), dir.file("keep/f.md").c_str()), 0);
    ProjectFileScan scan;
    // Starting at keep puts outside/d.md beyond the root, so it could only be reached through the
    // link.
    collect_project_files(dir.file("keep"), dir.file("keep"), 0, scan, {});
    EXPECT_EQ(by_rel_path(scan), (std::map<std::string, std::string>{{"e.md", "e.md"}}));
    EXPECT_EQ(scan.skipped, 0u);
    auto all = by_rel_path(scan_of(dir.path()));
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(all.count("outside/d.md") && all.count("keep/e.md"));
}

TEST(CollectProjectFiles, SizesBinaryAndDecoding) {
    testing::TempDir dir;
    // Exactly at the limit is accepted and one byte more is not. The spaces break the text into
    // words, so that only its size is put to the test.
    std::string exact(kMaxProjectFileBytes, 'a');
    for (size_t i = 50; i < exact.size(); i += 50) exact[i] = ' ';
    write(dir.file("exact.txt"), exact);
    write(dir.file("over.txt"), exact + "a");
    write(dir.file("empty.md"), "");
    // UTF-16 with its byte order mark: a zero byte follows each letter, and the file is skipped
    // rather than converted.
    std::string utf16 = "\xff\xfe";
    for (char c : kProse) utf16 += std::string{c, '\0'};
    write(dir.file("wide.txt"), utf16);
    write(dir.file("latin.md"), "Caf\xe9 notes about the plan for next week and more.\n");
    write(dir.file("image.png"), "png");
    write(dir.file("blank.md"), "   \n\n");
    auto scan = scan_of(dir.path());
    std::map<std::string, const ProjectFile*> got;
    // The map points into scan.files, so the scan must stay alive and unchanged while it is used.
    for (const auto& f : scan.files) got[f.rel_path] = &f;
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got.count("exact.txt"));
    EXPECT_EQ(got["exact.txt"]->text.size(), kMaxProjectFileBytes);
    ASSERT_TRUE(got.count("latin.md"));
    // The byte 0xe9 is not valid UTF-8 here and becomes U+FFFD, which takes three bytes: 3 + 3 + 1
    // for the space gives the 7 compared.
    EXPECT_EQ(got["latin.md"]->text.substr(0, 7), "Caf\xef\xbf\xbd ");
    EXPECT_EQ(got["latin.md"]->source_path, dir.file("latin.md"));
    // over, empty, wide, image and blank.
    EXPECT_EQ(scan.skipped, 5u);
    EXPECT_TRUE(scan.errors.empty());
}

TEST(CollectProjectFiles, PdfThroughTheReader) {
    testing::TempDir dir;
    write(dir.file("paper.pdf"), "%PDF-1.4 text layer");
    write(dir.file("scan.PDF"), "%PDF-1.4 image only");
    auto reader = [](const std::string& path) -> std::optional<std::string> {
        if (path.ends_with("paper.pdf")) return std::string("The paper explains the method in detail.");
        return std::nullopt;
    };
    auto scan = scan_of(dir.path(), reader);
    ASSERT_EQ(scan.files.size(), 1u);
    EXPECT_EQ(scan.files[0].text, "The paper explains the method in detail.");
    // A PDF for which the reader returns no text counts as skipped.
    EXPECT_EQ(scan.skipped, 1u);
}

// Runs the walk where permissions hold: as an unprivileged user in a child when the tests
// run as root. The child reports through its exit code: 0 when every expectation held.
TEST(CollectProjectFiles, UnreadableFileAndFolderLeaveErrorLines) {
    testing::TempDir dir;
    write(dir.file("docs/locked.md"), kProse);
    write(dir.file("docs/open.md"), kProse);
    write(dir.file("closed/x.md"), kProse);
    // The other user must be able to enter these folders, or the walk would fail higher up than
    // the test intends.
    for (const char* d : {"", "/docs"}) ASSERT_EQ(::chmod((dir.path() + d).c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.file("docs/open.md").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dir.file("docs/locked.md").c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir.file("closed").c_str(), 0), 0);
    auto check = [&]() -> bool {
        auto scan = scan_of(dir.path());
        // The order of the walk is not fixed. Sorting puts the folder's line first, since its full
        // path begins with a slash, while the file's line uses the relative path.
        std::sort(scan.errors.begin(), scan.errors.end());
        return by_rel_path(scan).size() == 1 && scan.skipped == 0 && scan.errors.size() == 2 &&
               scan.errors[0] == dir.file("closed") + ": Permission denied" &&
               scan.errors[1] == "docs/locked.md: Permission denied";
    };
    bool ok = false;
    if (::geteuid() != 0) {
        ok = check();
    } else {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child has to leave through _exit on every path; returning would run the rest of the
        // tests and the clean-up of the shared temporary folder a second time.
        if (child == 0) {
            // The group is changed first, because after setuid the process no longer has the right
            // to do so.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            ::_exit(check() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child ended by a signal has no exit code, so WIFEXITED is needed before the code means
        // anything.
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ::chmod(dir.file("closed").c_str(), 0755);
    // The folder's mode is restored before this check, so the tree can be removed even when the
    // check fails.
    EXPECT_TRUE(ok);
}

TEST(CollectProjectFiles, MissingFolderLeavesOneLine) {
    testing::TempDir dir;
    auto scan = scan_of(dir.file("gone"));
    ASSERT_EQ(scan.errors.size(), 1u);
    EXPECT_EQ(scan.errors[0], dir.file("gone") + ": No such file or directory");
}

TEST(CollectProjectFiles, ScanTextLimit) {
    // 26 files of 10 MiB are 260 MiB: the 26th passes the 256 MiB limit.
    testing::TempDir dir;
    std::string big(kMaxProjectFileBytes, 'a');
    for (size_t i = 60; i < big.size(); i += 60) big[i] = '\n';
    // Numbering from 100 gives all names the same length. Since the files are equal in size,
    // whichever comes last in the walk is the one refused.
    for (int i = 0; i < 26; ++i) write(dir.file("f" + std::to_string(100 + i) + ".txt"), big);
    auto scan = scan_of(dir.path());
    // 25 files make 250 MiB; one more would make 260. The refused file is counted as skipped and
    // also leaves an error line, unlike one beyond the limit of 500 files.
    EXPECT_EQ(scan.files.size(), 25u);
    EXPECT_EQ(scan.skipped, 1u);
    ASSERT_EQ(scan.errors.size(), 1u);
    EXPECT_NE(scan.errors[0].find(": scan text limit of 256 MiB reached"), std::string::npos);
    EXPECT_LE(scan.text_bytes, kMaxProjectScanTextBytes);
}

}  // namespace
}  // namespace halvoren::retrieval
