// The project file: its exact written form, the lenient reading rules, statistics at load,
// the set-aside of files not read whole, the atomic save and the id counter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "engine/runtime/local_store/record_id.h"
#include "engine/runtime/local_store/store_file.h"
#include "tests/engine/runtime/local_store/store_test_support.h"

namespace halvoren {
namespace {

using testing::StoreFolder;

// These are the exact bytes of a store with no records: no white space, and the three lists in a
// fixed order even when empty.
constexpr std::string_view kEmptyFile = R"({"projects":[],"documents":[],"chunks":[]})";

// The comparison is byte for byte, so a change of key order, escaping or spacing fails here even
// if the new text is still valid JSON.
TEST(StoreFile, WrittenFormGoldens) {
    ProjectStoreData data;
    EXPECT_EQ(render_store_file(data), kEmptyFile);

    ProjectRecord p;
    p.id = "proj_1_1";
    p.name = "q\"b\\t\tn\nu\x01" "\xc3\xa9";
    p.folder_path = std::nullopt;
    p.doc_count = 1;
    p.created_at = 5;
    // The largest 64-bit value must come out digit for digit; formatting it through a double would
    // give 18446744073709551616.
    p.updated_at = 18446744073709551615u;
    ProjectRecord q = p;
    q.id = "proj_1_2";
    q.name = "E";
    // An empty folder path and an absent one are different states: this one is written as "" and
    // the one of p as null, and both must survive reading.
    q.folder_path = "";
    DocumentRecord d;
    d.id = "doc_1_3";
    d.project_id = "proj_1_1";
    d.filename = "a.md";
    d.rel_path = "a.md";
    d.source_path = "/x/a.md";
    d.size_bytes = 3;
    d.content_hash = "h";
    d.chunk_count = 1;
    d.char_count = 3;
    StoredChunk c{"doc_1_3", "proj_1_1", "a.md", "a.md", "", 0, "a\rb\x08\x0c"};
    data.projects = {p, q};
    data.documents = {d};
    data.chunks = {c};
    EXPECT_EQ(render_store_file(data),
              R"({"projects":[{"id":"proj_1_1","name":"q\"b\\t\tn\nu\u0001)" "\xc3\xa9"
              R"(","description":"","system_prompt":"","folder_path":null,"doc_count":1,"chunk_count":0,"total_bytes":0,"created_at":5,"updated_at":18446744073709551615},)"
              R"({"id":"proj_1_2","name":"E","description":"","system_prompt":"","folder_path":"","doc_count":1,"chunk_count":0,"total_bytes":0,"created_at":5,"updated_at":18446744073709551615}],)"
              R"("documents":[{"id":"doc_1_3","project_id":"proj_1_1","filename":"a.md","rel_path":"a.md","source_path":"/x/a.md","size_bytes":3,"content_hash":"h","chunk_count":1,"char_count":3,"created_at":0,"updated_at":0}],)"
              R"("chunks":[{"doc_id":"doc_1_3","project_id":"proj_1_1","filename":"a.md","rel_path":"a.md","section_title":"","index":0,"text":"a\rb\b\f"}]})");

    // Reading it back gives the same records (statistics of proj_1_1 recomputed from d).
    auto back = read_store_text(render_store_file(data));
    EXPECT_TRUE(back.whole);
    ASSERT_EQ(back.data.projects.size(), 2u);
    EXPECT_EQ(back.data.projects[0].name, p.name);
    EXPECT_EQ(back.data.projects[0].folder_path, std::nullopt);
    EXPECT_EQ(back.data.projects[1].folder_path, std::optional<std::string>(""));
    // The project was written with 0 chunks and 0 bytes; its only document has 1 chunk and 3
    // bytes, and the reader puts those sums in place of the stored numbers.
    EXPECT_EQ(back.data.projects[0].chunk_count, 1u);
    EXPECT_EQ(back.data.projects[0].total_bytes, 3u);
    EXPECT_EQ(back.data.projects[1].doc_count, 1u);  // no documents: the stored counts stay
    ASSERT_EQ(back.data.chunks.size(), 1u);
    EXPECT_EQ(back.data.chunks[0], c);
    // Comparing rendered text checks every written field of all records at once. The expected side
    // is a copy of the input with just the two recomputed statistics changed, so any other
    // difference after the round trip fails.
    EXPECT_EQ(render_store_file(back.data), render_store_file([&] {
                  ProjectStoreData e = data;
                  e.projects[0].chunk_count = 1;
                  e.projects[0].total_bytes = 3;
                  return e;
              }()));
}

TEST(StoreFile, NumberReadingTable) {
    // Each json text is pasted unquoted as the value of created_at. Fractions are cut off, and
    // negatives and non-numbers give 0. 9007199254740993 is 2^53 + 1 and loses its last unit, as a
    // double does. 18446744073709549568 is the largest double below 2^64 and stays exact. 2^64 - 1
    // rounds to 2^64, and that value gives the maximum, which is why the maximum survives a round
    // trip; the next double, 18446744073709555712, gives 0.
    struct Case {
        const char* json;
        uint64_t want;
    } cases[] = {
        {"-5", 0},
        {"12.9", 12},
        {"1e300", 0},
        {"\"12\"", 0},
        {"null", 0},
        {"-0.0", 0},
        {"0", 0},
        {"9007199254740993", 9007199254740992u},
        {"18446744073709549568", 18446744073709549568u},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 18446744073709551615u},
        {"18446744073709555712", 0},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(R"({"projects":[{"id":"p","created_at":)") + c.json + "}]}";
        auto r = read_store_text(text);
        // A number that cannot be used costs only its field: the project itself must still be
        // there.
        ASSERT_EQ(r.data.projects.size(), 1u) << c.json;
        EXPECT_EQ(r.data.projects[0].created_at, c.want) << c.json;
    }
    // A missing key gives 0 too.
    EXPECT_EQ(read_store_text(R"({"projects":[{"id":"p"}]})").data.projects[0].created_at, 0u);
}

// A record is taken only if its ids are strings: id for a project, id and project_id for a
// document, doc_id and project_id for a chunk. Other fields of a wrong type fall back to a
// default. The chunks come first in the text to show that the order of the lists has no effect.
TEST(StoreFile, RecordsAndDefaultsTable) {
    auto r = read_store_text(
        R"({"chunks":[{"doc_id":"d","project_id":"p","index":2},{"doc_id":1,"project_id":"p"},7],)"
        R"( "projects":[{"name":"no id"},{"id":3},{"id":"a","name":5,"folder_path":3},{"id":"b","name":"","folder_path":null},"x",)"
        R"({"id":"c","description":["x"],"system_prompt":"s","extra":1}],)"
        R"( "documents":[{"id":"d"},{"id":"d","project_id":"p","source_path":""},{"project_id":"p"}]})");
    EXPECT_FALSE(r.whole);
    // Six entries go in and three come out: the one without an id, the one with a numeric id and
    // the bare string "x" are dropped, while a, b and c keep their order.
    ASSERT_EQ(r.data.projects.size(), 3u);
    EXPECT_EQ(r.data.projects[0].id, "a");
    // The name 5 is not a string and gives the default "Project", whereas the empty name of b
    // below is a string and is kept.
    EXPECT_EQ(r.data.projects[0].name, "Project");
    EXPECT_EQ(r.data.projects[0].folder_path, std::nullopt);
    EXPECT_EQ(r.data.projects[1].name, "");
    EXPECT_EQ(r.data.projects[1].folder_path, std::nullopt);
    EXPECT_EQ(r.data.projects[2].description, "");
    EXPECT_EQ(r.data.projects[2].system_prompt, "s");
    ASSERT_EQ(r.data.documents.size(), 1u);
    // The first document lacks project_id and the last lacks id, so the one in the middle is the
    // only one left. Its empty source_path stays a present value, not an absent one.
    EXPECT_EQ(r.data.documents[0].source_path, std::optional<std::string>(""));
    EXPECT_EQ(r.data.documents[0].filename, "");
    ASSERT_EQ(r.data.chunks.size(), 1u);
    EXPECT_EQ(r.data.chunks[0].index, 2u);

    // Whole readings: key order and white space do not matter.
    EXPECT_TRUE(read_store_text(" {\"chunks\":[],\n\"documents\":[],\"projects\":[{\"id\":\"p\"}]} ").whole);
    // Shapes that give an empty store.
    for (std::string_view bad : {"[1,2]", R"({"projects":[{"id":"p"})", "", "\xff{}", "null"}) {
        // The second text is cut off after a complete project, yet nothing of it is taken: the
        // text must parse as a whole before any record is read.
        auto e = read_store_text(bad);
        EXPECT_FALSE(e.whole) << bad;
        EXPECT_TRUE(e.data.projects.empty()) << bad;
    }
    // A list that is not an array is dropped; the others stay.
    auto partial = read_store_text(R"({"projects":{"id":"p"},"documents":[],"chunks":[]})");
    EXPECT_FALSE(partial.whole);
    EXPECT_TRUE(partial.data.projects.empty());
}

TEST(StoreFile, StatisticsAtLoad) {
    // Project p appears twice and has two documents, q has none, and the documents of z name a
    // project that is not in the list.
    auto r = read_store_text(
        R"({"projects":[{"id":"p","doc_count":7,"chunk_count":9,"total_bytes":99},{"id":"q","doc_count":4,"chunk_count":5,"total_bytes":6},{"id":"p","doc_count":1}],)"
        R"("documents":[{"id":"d1","project_id":"p","size_bytes":10,"chunk_count":1},{"id":"d2","project_id":"p","size_bytes":20,"chunk_count":2},)"
        R"({"id":"e1","project_id":"z","size_bytes":18446744073709551615,"chunk_count":1},{"id":"e2","project_id":"z","size_bytes":5}],"chunks":[]})");
    ASSERT_EQ(r.data.projects.size(), 3u);
    // Entries 0 and 2 share the id p, and both get the sums 1 + 2 = 3 chunks and 10 + 20 = 30
    // bytes in place of their stored numbers.
    for (size_t i : {size_t{0}, size_t{2}}) {
        EXPECT_EQ(r.data.projects[i].doc_count, 2u);
        EXPECT_EQ(r.data.projects[i].chunk_count, 3u);
        EXPECT_EQ(r.data.projects[i].total_bytes, 30u);
    }
    // With no document to count, q keeps its stored numbers instead of being set to zero.
    EXPECT_EQ(r.data.projects[1].doc_count, 4u);
    EXPECT_EQ(r.data.projects[1].total_bytes, 6u);

    // Saturation of the byte sum, through doc_stats.
    ProjectStoreData data = r.data;
    // The two documents of z were kept at load although their project was missing, so adding it
    // now gives doc_stats something to sum. The sizes are 2^64 - 1 and 5; a wrapping sum would be
    // 4, but the result must stop at the maximum.
    data.projects.push_back(ProjectRecord{.id = "z"});
    LocalProjectStore::doc_stats(data, "z");
    EXPECT_EQ(data.projects.back().total_bytes, 18446744073709551615u);
    EXPECT_EQ(data.projects.back().doc_count, 2u);
    LocalProjectStore::doc_stats(data, "nobody");  // no such project: nothing changes
}

TEST(StoreFile, MissingFileEmptyStoreAndFirstSave) {
    StoreFolder f;
    auto store = f.open();
    EXPECT_EQ(store->path(), f.file);
    EXPECT_EQ(store->name(), "Halvoren Local BM25 + Trigram RAG (Zero-Dep)");
    EXPECT_TRUE(store->list_projects()->empty());
    // Opening and listing must leave the disk untouched; the file first appears with a save.
    EXPECT_FALSE(std::filesystem::exists(f.file));
    auto p = store->create_project("A", "", "", std::nullopt);
    ASSERT_TRUE(p.has_value());
    // Deleting the only project saves as well, so the file returns to the form of an empty store
    // instead of being removed.
    ASSERT_TRUE(store->delete_project(p->id).value());
    EXPECT_EQ(f.content(), kEmptyFile);
    // No temporary file is left beside it.
    size_t entries = 0;
    // The store file is the one entry allowed, so a temporary file left by either save would raise
    // the count to 2.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(f.dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(StoreFile, ReloadKeepsEmptyFolderPathAndEscapes) {
    StoreFolder f;
    testing::write_file(f.file, R"({"projects":[{"id":"proj_1_1","name":"N\t\"x\"","folder_path":""}],"documents":[],"chunks":[]})");
    auto store = f.open();
    // Creating B forces the whole file to be rewritten, including the loaded project. Without this
    // save the check below would just see the hand-written text.
    auto created = store->create_project("B", "", "", std::nullopt);
    ASSERT_TRUE(created.has_value());
    const std::string text = f.content();
    // The loaded project had no description or system_prompt; the saved form writes both as empty
    // strings, while its empty folder_path does not turn into null.
    EXPECT_NE(text.find(R"("name":"N\t\"x\"","description":"","system_prompt":"","folder_path":"")"), std::string::npos);
    auto again = LocalProjectStore::parse(f.file);
    ASSERT_EQ(again.projects.size(), 2u);
    EXPECT_EQ(again.projects[0].folder_path, std::optional<std::string>(""));
    EXPECT_EQ(again.projects[1].folder_path, std::nullopt);
    EXPECT_EQ(again.projects[0].name, "N\t\"x\"");
}

TEST(StoreFile, UnreadableFileIsSetAsideBeforeTheFirstSave) {
    for (std::string_view bad : {std::string_view("[1]"), std::string_view(R"({"projects":[{"id":"p"},{"id":1}]})"),
                                 std::string_view("{\"projects\":[{\"id\":\"p\"}")}) {
        // Each case gets its own folder, so a file set aside in one case cannot be counted in the
        // next.
        StoreFolder f;
        testing::write_file(f.file, std::string(bad));
        auto store = f.open();
        EXPECT_EQ(f.content(), bad);  // loading writes nothing
        ::testing::internal::CaptureStderr();
        auto p = store->create_project("New", "", "", std::nullopt);
        const std::string warning = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(p.has_value());
        std::vector<std::string> asides;
        for (auto& e : std::filesystem::directory_iterator(f.dir.path())) {
            const std::string name = e.path().filename().string();
            // Everything but the store file counts here, so a leftover temporary file would also
            // break the expected count of 1.
            if (name != "studio_projects.json") asides.push_back(name);
        }
        ASSERT_EQ(asides.size(), 1u) << bad;
        EXPECT_TRUE(std::regex_match(asides[0], std::regex(R"(studio_projects\.json\.unreadable-[0-9]+)"))) << asides[0];
        // The old content is kept byte for byte, so records the reader dropped can still be
        // recovered from it by hand.
        EXPECT_EQ(testing::read_file(f.dir.file(asides[0])), bad);
        EXPECT_NE(warning.find(asides[0]), std::string::npos) << warning;
        auto kept = LocalProjectStore::parse(f.file);
        EXPECT_EQ(kept.projects.back().name, "New");
        // What the reader did take stays; an array or a cut file held nothing it could take.
        EXPECT_EQ(kept.projects.size(), bad.starts_with("{\"projects\":[{\"id\":\"p\"},") ? 2u : 1u) << bad;
        // Only once: the next save replaces the new file in place.
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(store->create_project("Next", "", "", std::nullopt).has_value());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    // A file read whole is never set aside.
    StoreFolder ok;
    testing::write_file(ok.file, std::string(kEmptyFile));
    ASSERT_TRUE(ok.open()->create_project("A", "", "", std::nullopt).has_value());
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(ok.dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(StoreFile, DirectoryInPlaceOfTheFile) {
    StoreFolder f;
    // A folder at the file's path makes every save fail, since a file cannot take its place.
    ASSERT_TRUE(std::filesystem::create_directory(f.file));
    auto store = f.open();
    EXPECT_TRUE(store->list_projects()->empty());
    auto created = store->create_project("Kept", "", "", std::nullopt);
    ASSERT_FALSE(created.has_value());
    // The caller gets an Io error, but the project stays in memory and is listed below: a failed
    // save does not undo the change.
    EXPECT_EQ(created.error().kind(), RuntimeError::Kind::Io);
    auto listed = store->list_projects();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "Kept");
    EXPECT_FALSE(store->delete_project((*listed)[0].id).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(f.file));
}

// A variable of the environment put back as it was when the test ends.
struct EnvKept {
    // Only the pointer is kept, so the name must outlive the guard; the tests pass string
    // literals.
    const char* name;
    // Empty means the variable was not set, which is different from set to an empty string and is
    // restored with unsetenv.
    std::optional<std::string> old;
    explicit EnvKept(const char* n) : name(n) {
        // The value is copied at once, because a later setenv may invalidate the pointer from
        // getenv.
        if (const char* v = std::getenv(n)) old = v;
    }
    ~EnvKept() {
        if (old) ::setenv(name, old->c_str(), 1);
        else ::unsetenv(name);
    }
};

TEST(StoreFile, DataFolderChoice) {
    // The guards must come before the first setenv, or they would record the test's values as the
    // old ones.
    EnvKept profile("USERPROFILE"), home("HOME"), tmp("TMPDIR");
    ::setenv("USERPROFILE", "/u", 1);
    ::setenv("HOME", "/h", 1);
    EXPECT_EQ(project_data_folder(), "/u/.halvoren");
    ::setenv("USERPROFILE", "/u\xff", 1);
    // The byte 0xff makes the first value invalid UTF-8, and such a value is passed over as if
    // unset, so HOME is used.
    EXPECT_EQ(project_data_folder(), "/h/.halvoren");
    ::unsetenv("USERPROFILE");
    ::unsetenv("HOME");
    ::setenv("TMPDIR", "/t", 1);
    EXPECT_EQ(project_data_folder(), "/t/.halvoren");
}

// What the store keeps is the user's own: the data folder 0700 and the file 0600, whether
// the store makes them or finds them open to others.
TEST(StoreFile, FolderAndFileArePrivate) {
    // USERPROFILE is preferred to HOME, so it has to be unset too; otherwise load() could work on
    // the real data folder of whoever runs the test.
    EnvKept profile("USERPROFILE"), home("HOME");
    testing::TempDir dir;
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", dir.path().c_str(), 1);
    auto mode_of = [](const std::string& path) {
        struct stat got {};
        // A failed stat gives 07777, which equals neither expected mode, so a missing path cannot
        // pass as private.
        return ::stat(path.c_str(), &got) == 0 ? got.st_mode & 07777 : 07777u;
    };
    const std::string folder = dir.file(".halvoren");
    const std::string file = folder + "/studio_projects.json";
    ASSERT_TRUE(LocalProjectStore::load()->create_project("A", "", "", std::nullopt));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // Nothing is saved after the chmod calls, so loading alone has to bring both modes back.
    auto again = LocalProjectStore::load();
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(again->list_projects()->size(), 1u);
}

TEST(RecordId, ShapeCounterAndRaiseAtLoad) {
    const std::string a = new_record_id("proj");
    const std::string b = new_record_id("doc");
    // The second group is the counter, written in hexadecimal after the last underscore.
    const std::regex shape(R"((proj|doc)_[0-9a-f]+_([0-9a-f]+))");
    std::smatch ma, mb;
    ASSERT_TRUE(std::regex_match(a, ma, shape)) << a;
    ASSERT_TRUE(std::regex_match(b, mb, shape)) << b;
    // Both prefixes draw from one counter, so two ids made in a row differ by exactly 1 there.
    EXPECT_EQ(*record_counter_part(b), *record_counter_part(a) + 1);
    EXPECT_EQ(a.find("_0"), std::string::npos);  // no leading zeros
    EXPECT_EQ(record_counter_part("x_ff"), 255u);
    EXPECT_EQ(record_counter_part("x_"), std::nullopt);
    EXPECT_EQ(record_counter_part("x_fg"), std::nullopt);
    // A 1 and sixteen zeros is 2^64, one more than 64 bits hold; it is refused rather than wrapped
    // to 0.
    EXPECT_EQ(record_counter_part("x_10000000000000000"), std::nullopt);
    EXPECT_EQ(record_counter_part("nounderscore"), std::nullopt);

    // A file holding a large counter part: new ids start above it.
    StoreFolder f;
    // The larger counter sits in the document id: 0xabcdef0ff against 0xabcdef012 in the project.
    // If only project ids were looked at, the next id could end in abcdef013 and the check below
    // would fail.
    testing::write_file(f.file, R"({"projects":[{"id":"proj_1_abcdef012"}],"documents":[{"id":"doc_2_abcdef0ff","project_id":"q"}],"chunks":[]})");
    auto store = f.open();
    auto p = store->create_project("C", "", "", std::nullopt);
    ASSERT_TRUE(p.has_value());
    EXPECT_GT(*record_counter_part(p->id), 0xabcdef0ffu);
    const uint64_t before = *record_counter_part(new_record_id("x"));
    raise_record_counter_above(5);  // never lowers
    EXPECT_GT(*record_counter_part(new_record_id("x")), before);
}

TEST(UnixNow, WholeSecondsNow) {
    // The two clock readings may fall on either side of a second's change, so a difference of 1 is
    // allowed both ways. The 1 is added and never subtracted, which keeps the unsigned values from
    // going below zero.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    const uint64_t got = unix_now_secs();
    EXPECT_GE(got + 1, static_cast<uint64_t>(now));
    EXPECT_LE(got, static_cast<uint64_t>(now) + 1);
}

}  // namespace
}  // namespace halvoren
