// Project and document operations through the RagBackend interface: trimming, ids, sorts,
// texts of the errors, what is saved and what is not, the optional fields of an update.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine/runtime/local_store/record_id.h"
#include "engine/runtime/local_store/store_file.h"
#include "tests/engine/runtime/local_store/store_test_support.h"

namespace halvoren {
namespace {

using testing::StoreFolder;

// Gives the tests the store as a pointer to a const RagBackend, so even creating and deleting go
// through const calls of the interface. Each test works in its own StoreFolder. Returned values
// are checked first, then the saved state, either by parsing the store file afresh with
// LocalProjectStore::parse or by comparing its raw text before and after a call that must change
// nothing.
std::shared_ptr<const RagBackend> backend(const std::shared_ptr<LocalProjectStore>& s) { return s; }

TEST(ProjectOps, CreateTrimsAndSaves) {
    StoreFolder f;
    auto rag = backend(f.open());
    // Taken before the call, so that created_at cannot be smaller even if the second changes
    // during the creation.
    const uint64_t before = unix_now_secs();
    // The fields mix plain spaces, a tab, a line break and a no-break space (U+00A0), so trimming
    // has to know more than ASCII white space.
    auto p = rag->create_project("  Alpha ", "\u00a0desc\t", " prompt\n", std::optional<std::string_view>("  /data/x  "));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->name, "Alpha");
    EXPECT_EQ(p->description, "desc");
    EXPECT_EQ(p->system_prompt, "prompt");
    EXPECT_EQ(p->folder_path, std::optional<std::string>("/data/x"));
    EXPECT_TRUE(p->id.starts_with("proj_"));
    EXPECT_EQ(p->doc_count + p->chunk_count + p->total_bytes, 0u);
    EXPECT_EQ(p->created_at, p->updated_at);
    EXPECT_GE(p->created_at, before);
    // Parsing the file apart from the open store shows that the project was written before
    // create_project returned.
    auto stored = LocalProjectStore::parse(f.file);
    ASSERT_EQ(stored.projects.size(), 1u);
    EXPECT_EQ(stored.projects[0].id, p->id);

    // A folder of nothing but spaces counts as no folder, and is saved as null and not as an empty
    // string.
    auto blank_folder = rag->create_project("B", "", "", std::optional<std::string_view>("   "));
    EXPECT_EQ(blank_folder->folder_path, std::nullopt);
    // The raw search also pins the order of the keys in the saved file.
    EXPECT_NE(f.content().find(R"("name":"B","description":"","system_prompt":"","folder_path":null)"), std::string::npos);

    // Two creations in one second differ in the counter part.
    auto c = rag->create_project("C", "", "", std::nullopt);
    EXPECT_NE(*record_counter_part(c->id), *record_counter_part(blank_folder->id));

    const std::string saved = f.content();
    // The last entry holds an ideographic space (U+3000), which counts as blank too.
    for (std::string_view blank : {"", "   ", "\u3000\t"}) {
        auto e = rag->create_project(blank, "d", "", std::nullopt);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().kind(), RuntimeError::Kind::Http);
        EXPECT_EQ(e.error().text(), "project name cannot be empty");
    }
    // Equal text shows that the refused names left the file as it was.
    EXPECT_EQ(f.content(), saved);
}

TEST(ProjectOps, ListSortsByUpdatedThenName) {
    StoreFolder f;
    // The records leave out most fields, so loading has to accept them without those. Three
    // projects share updated_at 5, which leaves their order to the name.
    testing::write_file(f.file,
                        R"({"projects":[{"id":"1","name":"b","updated_at":5},{"id":"2","name":"c","updated_at":9},)"
                        R"({"id":"3","name":"a","updated_at":5},{"id":"4","name":"B","updated_at":5}],"documents":[],"chunks":[]})");
    auto listed = backend(f.open())->list_projects();
    ASSERT_TRUE(listed.has_value());
    std::vector<std::string> names;
    for (const auto& p : *listed) names.push_back(p.name);
    // The newest project, c with 9, comes first. The three with 5 follow in byte order of their
    // names: B is 0x42, a is 0x61 and b is 0x62, so upper case goes before lower case.
    EXPECT_EQ(names, (std::vector<std::string>{"c", "B", "a", "b"}));
    // The stored order is untouched.
    EXPECT_EQ(f.open()->snapshot()->projects[0].name, "b");
}

TEST(ProjectOps, UpdateFieldsAndUnlink) {
    StoreFolder f;
    auto rag = backend(f.open());
    auto p = rag->create_project("P", "d", "s", std::optional<std::string_view>("/f"));
    ASSERT_TRUE(p.has_value());

    // Ids are matched as given, without trimming: a leading space makes the project unknown. The
    // error repeats the id unchanged, which is why two spaces follow the colon in the expected
    // text.
    auto missing = rag->update_project(" " + p->id, ProjectUpdate{.name = "x"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "project not found:  " + p->id);
    // A refused name changes nothing; the next update still finds the name P.
    auto blank = rag->update_project(p->id, ProjectUpdate{.name = "  "});
    EXPECT_EQ(blank.error().text(), "project name cannot be empty");

    // Left-out fields keep their values.
    auto kept = rag->update_project(p->id, ProjectUpdate{.description = "  new d "});
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->name, "P");
    EXPECT_EQ(kept->description, "new d");
    EXPECT_EQ(kept->system_prompt, "s");
    EXPECT_EQ(kept->folder_path, std::optional<std::string>("/f"));
    EXPECT_EQ(kept->created_at, p->created_at);

    struct Case {
        // Three states are needed. An empty outer optional leaves the folder alone, an outer one
        // holding an empty inner one removes the link, and a value is trimmed and stored, or
        // removes the link when blank.
        std::optional<std::optional<std::string_view>> folder;
        // The rows run in order on one project, so a want can depend on the row before: the second
        // expects the /g set by the first, and the fourth sets /h so that the last has a link to
        // remove.
        std::optional<std::string> want;
    } cases[] = {
        {std::optional<std::string_view>(" /g "), "/g"},
        {std::nullopt, "/g"},                                   // left out: kept
        {std::optional<std::string_view>("  "), std::nullopt},  // blank unlinks
        {std::optional<std::string_view>("/h"), "/h"},
        {std::optional<std::string_view>(), std::nullopt},      // null unlinks
    };
    for (const Case& c : cases) {
        auto u = rag->update_project(p->id, ProjectUpdate{.name = " Q ", .folder_path = c.folder});
        ASSERT_TRUE(u.has_value());
        EXPECT_EQ(u->name, "Q");
        EXPECT_EQ(u->folder_path, c.want);
        // Read back from the file, so a change made only in memory would be noticed.
        EXPECT_EQ(LocalProjectStore::parse(f.file).projects[0].folder_path, c.want);
    }
}

TEST(ProjectOps, DeleteProjectTakesItsDocumentsAndChunks) {
    StoreFolder f;
    auto rag = backend(f.open());
    auto a = rag->create_project("A", "", "", std::nullopt);
    auto b = rag->create_project("B", "", "", std::nullopt);
    // The documents of the two projects are added in turn, so the deletion has to pick them by
    // project id, and those that stay must keep their order.
    ASSERT_TRUE(rag->add_document(a->id, "a1.md", "", std::nullopt, testing::prose("apples")).has_value());
    ASSERT_TRUE(rag->add_document(b->id, "b1.md", "", std::nullopt, testing::prose("bananas")).has_value());
    ASSERT_TRUE(rag->add_document(a->id, "a2.md", "", std::nullopt, testing::prose("apricots")).has_value());
    ASSERT_TRUE(rag->add_document(b->id, "b2.md", "", std::nullopt, testing::prose("berries")).has_value());

    const std::string saved = f.content();
    // An unknown id gives false and not an error. The next call shows that the id is not trimmed
    // here either.
    EXPECT_FALSE(*rag->delete_project("nobody"));
    EXPECT_FALSE(*rag->delete_project(a->id + " "));
    EXPECT_EQ(f.content(), saved);

    EXPECT_TRUE(*rag->delete_project(a->id));
    auto data = LocalProjectStore::parse(f.file);
    ASSERT_EQ(data.projects.size(), 1u);
    ASSERT_EQ(data.documents.size(), 2u);
    EXPECT_EQ(data.documents[0].filename, "b1.md");
    EXPECT_EQ(data.documents[1].filename, "b2.md");
    for (const auto& c : data.chunks) EXPECT_EQ(c.project_id, b->id);
    // The loop above would also pass with no chunks left; the count shows that those of the other
    // project are still there.
    EXPECT_EQ(data.chunks.size(), 2u);
}

// The deletion depends on the project's own record. Documents that merely carry the id are left
// alone when no such record exists, and list_documents still finds them by that id.
TEST(ProjectOps, DeleteProjectWithoutRecordKeepsOrphans) {
    StoreFolder f;
    testing::write_file(f.file, R"({"projects":[],"documents":[{"id":"d","project_id":"gone"}],"chunks":[]})");
    auto rag = backend(f.open());
    EXPECT_FALSE(*rag->delete_project("gone"));
    EXPECT_EQ(rag->list_documents("gone")->size(), 1u);
}

TEST(ProjectOps, ListDocumentsByteOrderAndDeleteDocument) {
    StoreFolder f;
    auto rag = backend(f.open());
    auto p = rag->create_project("P", "", "", std::nullopt);
    auto other = rag->create_project("O", "", "", std::nullopt);
    auto small = rag->add_document(p->id, "a.md", "a.md", std::nullopt, testing::prose("small"));
    // The long run of x makes this document much larger than the other one, so totals that still
    // included it after its deletion would stand out. It is added second but listed first, since A
    // is 65 and a is 97 in byte order.
    auto big = rag->add_document(p->id, "A.md", "A.md", std::nullopt, std::string(3000, 'x') + " " + testing::prose("big"));
    ASSERT_TRUE(small.has_value() && big.has_value());
    auto docs = rag->list_documents(p->id);
    ASSERT_EQ(docs->size(), 2u);
    EXPECT_EQ((*docs)[0].rel_path, "A.md");
    EXPECT_EQ((*docs)[1].rel_path, "a.md");
    // An unknown project has an empty list; it is not an error.
    EXPECT_TRUE(rag->list_documents("nobody")->empty());

    // The document exists but belongs to the other project, so the pair of ids does not match and
    // nothing is deleted.
    EXPECT_FALSE(*rag->delete_document(other->id, small->document.id));
    EXPECT_TRUE(*rag->delete_document(p->id, big->document.id));
    auto after = LocalProjectStore::parse(f.file);
    // P was created first, so it is at index 0. Its totals have to fall back to exactly those of
    // the remaining document.
    const ProjectRecord& stats = after.projects[0];
    EXPECT_EQ(stats.doc_count, 1u);
    EXPECT_EQ(stats.chunk_count, small->document.chunk_count);
    EXPECT_EQ(stats.total_bytes, small->document.size_bytes);
    for (const auto& c : after.chunks) EXPECT_EQ(c.doc_id, small->document.id);
    // Deleting the same document again gives false.
    EXPECT_FALSE(*rag->delete_document(p->id, big->document.id));
    EXPECT_TRUE(*rag->delete_document(p->id, small->document.id));
    auto empty = rag->list_projects();
    for (const auto& q : *empty) EXPECT_EQ(q.doc_count + q.chunk_count + q.total_bytes, 0u);
    EXPECT_TRUE(LocalProjectStore::parse(f.file).chunks.empty());
}

TEST(ProjectOps, WriteFailureKeepsTheChangeInMemory) {
    StoreFolder f;
    auto rag = backend(f.open());
    ASSERT_TRUE(rag->create_project("First", "", "", std::nullopt).has_value());
    const std::string saved = f.content();
    // A folder that refuses new entries (checked: as root permissions do not stop the save,
    // so the data folder is replaced by a file instead).
    auto store = LocalProjectStore::load_at(f.dir.file("blocker/studio_projects.json"));
    // The blocking file is made after load_at, so loading is already done and it is the save that
    // fails: a path cannot continue below a plain file.
    testing::write_file(f.dir.file("blocker"), "a file where the folder should be");
    auto created = store->create_project("Second", "", "", std::nullopt);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().kind(), RuntimeError::Kind::Io);
    // The failed save is not rolled back. The caller gets an Io error, yet the project is listed,
    // so an error here does not mean that nothing changed.
    ASSERT_EQ(store->list_projects()->size(), 1u);
    EXPECT_EQ((*store->list_projects())[0].name, "Second");
    EXPECT_EQ(f.content(), saved);
}

}  // namespace
}  // namespace halvoren
