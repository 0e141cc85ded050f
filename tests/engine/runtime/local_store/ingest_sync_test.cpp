// Document ingestion (dedupe, replace, validation) and folder sync over a temporary tree:
// edited, deleted, unreadable, too large and linked entries and the file cap; only files
// that are gone lose their documents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "engine/runtime/local_store/store_file.h"
#include "engine/runtime/retrieval/doc_chunk.h"
#include "platform/file.h"
#include "tests/engine/runtime/local_store/store_test_support.h"

namespace halvoren {
namespace {

using testing::StoreFolder;

// Returns 0 when stat fails, so a missing file gives a value of its own. AddDocument compares the
// number before and after a call to see whether a save replaced the file.
ino_t inode_of(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Makes the parent folders first, so a nested name such as "sub/keep.md" or "many/n0.md" needs no
// setup of its own.
void put(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::write_file(path, bytes);
}

// The steps build on each other: ingest, the same text again, a changed text, then a name
// differing only in case. Each step expects the store exactly as the one before left it.
TEST(AddDocument, DedupeReplaceAndRecords) {
    StoreFolder f;
    auto store = f.open();
    auto p = store->create_project("P", "", "", std::nullopt);
    const std::string text = "Caf\xc3\xa9 notes. " + testing::prose("the first version");
    // The padded file name must come out trimmed, and the blank rel_path must fall back to that
    // trimmed name.
    auto first = store->add_document(p->id, "  notes.md ", "  ", std::optional<std::string_view>("/src/notes.md"), text);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_FALSE(first->deduplicated);
    // A reference into `first`, which lives to the end of the test. It keeps the values of the
    // first ingest, so later steps can compare against them even after the store has replaced the
    // document.
    const DocumentRecord& d = first->document;
    EXPECT_TRUE(d.id.starts_with("doc_"));
    EXPECT_EQ(d.filename, "notes.md");
    EXPECT_EQ(d.rel_path, "notes.md");
    EXPECT_EQ(d.source_path, std::optional<std::string>("/src/notes.md"));
    EXPECT_EQ(d.size_bytes, text.size());
    // The é takes two bytes but counts as one character, so the count is one below the byte size.
    // This holds only while the rest of the text is ASCII.
    EXPECT_EQ(d.char_count, text.size() - 1);
    EXPECT_EQ(d.content_hash, retrieval::sha256_hex(text));
    EXPECT_EQ(d.created_at, d.updated_at);
    auto listed = store->list_projects();
    EXPECT_EQ((*listed)[0].doc_count, 1u);
    EXPECT_EQ((*listed)[0].total_bytes, text.size());
    // Adding a document also moves the project's own update time, to the same stamp the document
    // got.
    EXPECT_EQ((*listed)[0].updated_at, d.created_at);

    // The same text under the same rel_path, with another file name and source: unchanged,
    // and the file is not rewritten (an atomic save would give it a new inode).
    const ino_t inode = inode_of(f.file);
    // Content and inode are checked together: a save that wrote identical bytes would pass the
    // content check and show only in the inode.
    const std::string saved = f.content();
    auto again = store->add_document(p->id, "other.md", "notes.md", std::nullopt, text);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->deduplicated);
    EXPECT_EQ(again->document.id, d.id);
    EXPECT_EQ(again->document.filename, "notes.md");
    // A deduplicated call keeps the stored record whole: neither the new file name nor the absent
    // source overwrites what the first call saved.
    EXPECT_EQ(again->document.source_path, d.source_path);
    EXPECT_EQ(inode_of(f.file), inode);
    EXPECT_EQ(f.content(), saved);

    // A changed text replaces the document and all its chunks.
    const std::string long_text = std::string(2500, 'w') + " " + testing::prose("the second version") + std::string(800, 'z');
    auto changed = store->add_document(p->id, "notes.md", "notes.md", std::nullopt, long_text);
    ASSERT_TRUE(changed.has_value());
    EXPECT_FALSE(changed->deduplicated);
    EXPECT_NE(changed->document.id, d.id);
    // A replacement takes its source from its own call. This one passed none, so "/src/notes.md"
    // must not carry over from the old document.
    EXPECT_EQ(changed->document.source_path, std::nullopt);
    auto data = store->snapshot();
    ASSERT_EQ(data->documents.size(), 1u);
    // The text is over 3300 bytes long so that it splits into several chunks; with a single chunk
    // the index check below would prove little.
    ASSERT_GT(data->chunks.size(), 2u);
    EXPECT_EQ(data->chunks.size(), changed->document.chunk_count);
    // Indexes run from 0 without gaps, in stored order. A chunk left over from the first version
    // would fail the count above or the doc_id check here.
    for (size_t i = 0; i < data->chunks.size(); ++i) {
        EXPECT_EQ(data->chunks[i].doc_id, changed->document.id);
        EXPECT_EQ(data->chunks[i].index, i);
        EXPECT_EQ(data->chunks[i].rel_path, "notes.md");
    }
    EXPECT_EQ(LocalProjectStore::parse(f.file).chunks, data->chunks);

    // rel_path matching is exact and case-sensitive.
    ASSERT_TRUE(store->add_document(p->id, "Notes.md", "Notes.md", std::nullopt, text).has_value());
    EXPECT_EQ(store->list_documents(p->id)->size(), 2u);
}

TEST(AddDocument, RefusalsTable) {
    StoreFolder f;
    auto store = f.open();
    auto p = store->create_project("P", "", "", std::nullopt);
    const std::string good = testing::prose("refusals");
    // All 70 bytes are control characters: ten below 0x20, leaving out tab and the line breaks,
    // then sixty of 0x7f.
    const std::string binary = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x0e\x0f", 10) + std::string(60, '\x7f');
    // Messages are compared exactly. The project id is not trimmed: in the case with a leading
    // space, the second space after the colon in the message belongs to the id itself.
    struct Case {
        std::string project, filename, text, message;
    } cases[] = {
        {p->id, "  ", good, "filename cannot be empty"},
        {p->id, "x.md", binary, "document appears to contain unreadable binary or corrupted text"},
        {p->id, "x.md", "   \n ", "document appears to contain unreadable binary or corrupted text"},
        {" " + p->id, "x.md", good, "project not found:  " + p->id},
        {"nobody", "x.md", good, "project not found: nobody"},
        // The text checks come before the project lookup.
        {"nobody", "x.md", binary, "document appears to contain unreadable binary or corrupted text"},
    };
    for (const Case& c : cases) {
        auto r = store->add_document(c.project, c.filename, "", std::nullopt, c.text);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().kind(), RuntimeError::Kind::Http);
        EXPECT_EQ(r.error().text(), c.message);
    }
    // Passes when there is no file or when the file holds no documents. The existence test comes
    // first, so a missing file is never parsed.
    EXPECT_FALSE(std::filesystem::exists(f.file) && !LocalProjectStore::parse(f.file).documents.empty());
}

// The tree of a sync: files the first sync ingests, and changes made before the second.
class FolderSync : public ::testing::Test {
protected:
    // Makes 305 regular files: five named ones and 300 under many/. The counts in the sync test
    // depend on this number, so a file added here changes them too.
    void SetUp() override {
        put(tree.file("edit.md"), testing::prose("an edited file"));
        put(tree.file("gone.md"), testing::prose("a file that will be deleted"));
        put(tree.file("big.md"), testing::prose("a file that will grow"));
        put(tree.file("unread.md"), testing::prose("a file that will not read"));
        put(tree.file("sub/keep.md"), testing::prose("a file that stays"));
        put(outside.file("out.md"), testing::prose("a file outside the tree"));
        // One link to a folder and one to a file, both leading out of the tree. If the walk
        // followed either, out.md would turn up among the documents.
        ASSERT_EQ(::symlink(outside.path().c_str(), tree.file("linked").c_str()), 0);
        ASSERT_EQ(::symlink(outside.file("out.md").c_str(), tree.file("link.md").c_str()), 0);
        for (int i = 0; i < 300; ++i) put(tree.file("many/n" + std::to_string(i) + ".md"), testing::prose("item " + std::to_string(i)));
        // The project links the tree through a symbolic link; the walk runs on its canonical path.
        ASSERT_EQ(::symlink(tree.path().c_str(), links.file("project").c_str()), 0);
    }

    // A reader that fails on demand for unread.md and reads other files normally. The flag is
    // looked at on each call, so a test can switch the failure on and off for a store already
    // open. The lambda holds `this`, so the store must not be used after the fixture is gone.
    LocalStoreOptions failing_reader() {
        LocalStoreOptions o;
        o.read_file = [this](const std::string& path, uint64_t size) -> std::expected<std::string, platform::OsError> {
            if (fail_unread && path.ends_with("/unread.md")) return std::unexpected(platform::OsError{EIO, path});
            auto file = platform::File::open(path, platform::OpenMode::ReadNoFollow);
            if (!file) return std::unexpected(file.error());
            std::string bytes(size, '\0');
            auto got = file->read_at(0, std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
            if (!got) return std::unexpected(got.error());
            // A read may return fewer bytes than `size`, for instance if the file shrank after it
            // was listed. Trimming keeps the zero filling out of the text.
            bytes.resize(*got);
            return bytes;
        };
        return o;
    }

    // Maps each rel_path to its document id. An id equal in two such maps shows that the document
    // was kept, a different one that it was replaced. The project must exist, as the result is
    // used unchecked.
    std::map<std::string, std::string> ids_by_rel(const LocalProjectStore& store, const std::string& project) {
        std::map<std::string, std::string> out;
        auto docs = store.list_documents(project);
        for (const auto& d : *docs) out[d.rel_path] = d.id;
        return out;
    }

    testing::TempDir tree, outside, links;
    StoreFolder f;
    std::atomic<bool> fail_unread{false};
};

TEST_F(FolderSync, OnlyDeletedFilesLoseDocuments) {
    auto store = f.open(failing_reader());
    auto p = store->create_project("P", "", "", std::optional<std::string_view>(links.file("project")));
    // Has no source path, which marks it as an upload: sync must keep it although the tree has no
    // upload.md.
    ASSERT_TRUE(store->add_document(p->id, "upload.md", "", std::nullopt, testing::prose("an upload")).has_value());
    // Synced-looking documents whose rel_path is never looked up, and one whose file is gone.
    for (std::string rel : {"../escape.md", "/abs.md", "a//b.md", "./dot.md", "nothere.md"}) {
        ASSERT_TRUE(store->add_document(p->id, "x.md", rel, std::optional<std::string_view>("/old/" + rel),
                                        testing::prose(rel)).has_value());
    }

    auto first = store->sync_folder(p->id);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->project_id, p->id);
    // The report gives the folder as the project linked it, while the documents' source paths
    // below use the canonical path.
    EXPECT_EQ(first->folder_path, links.file("project"));
    EXPECT_EQ(first->scanned_files, 305u);
    EXPECT_EQ(first->ingested_files, 305u);
    EXPECT_EQ(first->skipped_unchanged, 0u);
    EXPECT_EQ(first->removed_missing, 1u);  // nothere.md
    EXPECT_EQ(first->skipped_unsupported, 0u);
    EXPECT_TRUE(first->errors.empty());
    auto before = ids_by_rel(*store, p->id);
    EXPECT_EQ(before.count("nothere.md"), 0u);
    EXPECT_EQ(before.count("linked/out.md") + before.count("link.md"), 0u);
    for (std::string rel : {"../escape.md", "/abs.md", "a//b.md", "./dot.md", "upload.md", "sub/keep.md"}) {
        EXPECT_EQ(before.count(rel), 1u) << rel;
    }
    auto docs = store->list_documents(p->id);
    for (const auto& d : *docs) {
        if (d.rel_path == "sub/keep.md") {
            EXPECT_EQ(d.source_path, std::optional<std::string>(tree.path() + "/sub/keep.md"));
        }
    }

    // An unchanged folder: everything deduplicated, nothing written.
    const std::string saved = f.content();
    auto unchanged = store->sync_folder(p->id);
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_EQ(unchanged->skipped_unchanged, 305u);
    EXPECT_EQ(unchanged->ingested_files, 0u);
    EXPECT_EQ(unchanged->removed_missing, 0u);
    EXPECT_EQ(f.content(), saved);

    put(tree.file("edit.md"), testing::prose("an edited file, now changed"));
    std::filesystem::remove(tree.file("gone.md"));
    // 12 << 20 is 12582912 bytes, enough to be skipped as too large. The document from its smaller
    // version must stay.
    put(tree.file("big.md"), std::string(12u << 20, 'a'));
    fail_unread = true;
    auto second = store->sync_folder(p->id);
    ASSERT_TRUE(second.has_value());
    // Of the 304 files left, big.md is skipped and unread.md fails, which leaves 302: one ingested
    // and 301 unchanged.
    EXPECT_EQ(second->scanned_files, 302u);
    EXPECT_EQ(second->ingested_files, 1u);
    EXPECT_EQ(second->skipped_unchanged, 301u);
    EXPECT_EQ(second->removed_missing, 1u);
    EXPECT_EQ(second->skipped_unsupported, 1u);
    ASSERT_EQ(second->errors.size(), 1u);
    EXPECT_EQ(second->errors[0], "unread.md: " + (platform::OsError{EIO, ""}).reason());
    auto after = ids_by_rel(*store, p->id);
    EXPECT_EQ(after.count("gone.md"), 0u);
    EXPECT_NE(after["edit.md"], before["edit.md"]);
    // big.md and unread.md are in this loop as well: a file that is still there but cannot be
    // taken in keeps its document under the old id.
    for (const auto& [rel, id] : before) {
        if (rel == "gone.md" || rel == "edit.md") continue;
        EXPECT_EQ(after[rel], id) << rel;
    }

    // Past the 500-file cap the unlisted files keep their documents.
    fail_unread = false;
    for (int i = 300; i < 600; ++i) put(tree.file("many/n" + std::to_string(i) + ".md"), testing::prose("item " + std::to_string(i)));
    auto capped = store->sync_folder(p->id);
    ASSERT_TRUE(capped.has_value());
    EXPECT_EQ(capped->scanned_files, 500u);
    // The tree now holds 604 files, so at least 104 go unlisted. Absence from a capped listing
    // must not count as deletion.
    EXPECT_EQ(capped->removed_missing, 0u);
    auto last = ids_by_rel(*store, p->id);
    for (const auto& [rel, id] : after) EXPECT_EQ(last.count(rel), 1u) << rel;
    // Holds only if each file ingested here was new. A replaced document would raise
    // ingested_files without adding an entry to the map.
    EXPECT_EQ(last.size(), after.size() + capped->ingested_files);

    // The file on disk equals memory.
    auto disk = LocalProjectStore::parse(f.file);
    // Comparing the rendered text covers projects, documents and chunks in one step.
    EXPECT_EQ(render_store_file(disk), render_store_file(*store->snapshot()));
}

TEST_F(FolderSync, ErrorsTable) {
    auto store = f.open();
    auto none = store->create_project("N", "", "", std::nullopt);
    auto missing = store->create_project("M", "", "", std::optional<std::string_view>(tree.file("absent")));
    auto file = store->create_project("F", "", "", std::optional<std::string_view>(tree.file("edit.md")));
    // Sync gives an unknown project the same message as one without a folder, unlike add_document,
    // which says that the project was not found.
    struct Case {
        std::string id, message;
    } cases[] = {
        {none->id, "project has no linked local folder_path"},
        {"nobody", "project has no linked local folder_path"},
        {missing->id, "project folder does not exist: " + tree.file("absent")},
        {file->id, "project folder path is not a directory: " + tree.file("edit.md")},
    };
    for (const Case& c : cases) {
        auto r = store->sync_folder(c.id);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().kind(), RuntimeError::Kind::Http);
        EXPECT_EQ(r.error().text(), c.message);
    }
}

TEST_F(FolderSync, FilesAreNotReadThroughALinkSwappedIn) {
    // The default reader opens with O_NOFOLLOW: a link in place of a listed name fails.
    auto listing = list_folder_files(tree.path());
    // The listing is taken before the swap, so it saw edit.md as a regular file, as a sync would
    // if the link appeared between its walk and its read.
    ASSERT_TRUE(listing.has_value());
    std::filesystem::remove(tree.file("edit.md"));
    ASSERT_EQ(::symlink(outside.file("out.md").c_str(), tree.file("edit.md").c_str()), 0);
    auto read = platform::File::open(tree.file("edit.md"), platform::OpenMode::ReadNoFollow);
    ASSERT_FALSE(read.has_value());
    // ELOOP is what O_NOFOLLOW gives when the last part of the path is a link. The target exists,
    // so an open that followed it would have succeeded.
    EXPECT_EQ(read.error().code, ELOOP);
    // Sorted by rel_path, byte order.
    for (size_t i = 1; i < listing->scan.files.size(); ++i) {
        // Strictly less also rules out duplicates. Byte order puts "many/n10.md" before
        // "many/n2.md".
        EXPECT_LT(listing->scan.files[i - 1].rel_path, listing->scan.files[i].rel_path);
    }
}

}  // namespace
}  // namespace halvoren
