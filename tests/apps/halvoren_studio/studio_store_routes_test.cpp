// The studio stores through the gateway's real studio routes on loopback, in a private home:
// long-term memory, projects, a folder of Markdown, text and PDF files synced and re-synced,
// retrieval of known answers and of documents' first chunks, the origin and Host checks, and
// what a close leaves for the next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "apps/halvoren_studio/studio_stores.h"
#include "pelmora/pager/fault_storage.h"
#include "tests/apps/halvoren_studio/store_harness.h"
#include "tests/apps/halvoren_studio/x_tools.h"
#include "tests/support/required_tools.h"

namespace halvoren {
namespace {

using testing::json_bool;
using testing::json_number;
using testing::json_text;
using testing::json_string;
using testing::RouteReply;

// Gives the array under key, or one shared empty array when v is not an object, the key is absent
// or its value is not an array, so a malformed reply reads as zero elements and fails a size check
// instead of crashing. The result refers into v: the reply that owns the JSON must outlive it.
// Loops below therefore name the reply first, since a temporary inside a range-for header would be
// gone before the first pass.
const JsonValue::Array& array_of(const JsonValue& v, std::string_view key) {
    static const JsonValue::Array empty;
    const JsonValue* m = v.as_object() ? v.get(key) : nullptr;
    return m && m->as_array() ? *m->as_array() : empty;
}

// An answer without an error object gives an empty string, so comparing with an expected message
// fails with a readable difference rather than dereferencing null.
std::string error_message(const RouteReply& r) {
    const JsonValue* e = r.json.as_object() ? r.json.get("error") : nullptr;
    return e ? json_text(*e, "message") : std::string();
}

// Adds nothing to the harness: the private home, the gateway, the stores and the get and post
// helpers used below come from the base class. This name is the suite the tests are listed under.
class StudioStoreRoutes : public testing::StoreRoutes {};

TEST_F(StudioStoreRoutes, MemoryRemembersListsRecallsAndForgets) {
    RouteReply listed = get("/api/studio/memory");
    ASSERT_EQ(listed.status, 200);
    EXPECT_TRUE(json_bool(listed.json, "available"));
    EXPECT_EQ(json_text(listed.json, "backend"), "PelmoraDB v1.2.1 (AI Brain)");
    EXPECT_EQ(json_text(listed.json, "path"), home.path() + "/.halvoren/studio_memory.pelmo");
    EXPECT_TRUE(array_of(listed.json, "memories").empty());

    // What is sent beside what must come back, since the store changes both fields on the way in.
    struct Case {
        std::string content;
        double importance;
        std::string stored;
        double stored_importance;
    };
    // Surrounding blanks and line feeds are cut from the content. Importance is held to a range:
    // 0.0 comes back as 0.1, 3.0 as 1.0, and 0.5, lying between them, is unchanged.
    const std::vector<Case> cases = {
        {"  the build server is named kestrel  \n", 0.0, "the build server is named kestrel", 0.1},
        {"coffee order: flat white", 3.0, "coffee order: flat white", 1.0},
        {"the deploy window is Thursday", 0.5, "the deploy window is Thursday", 0.5},
    };
    std::vector<uint64_t> ids;
    for (const Case& c : cases) {
        // Doubled braces are how fmt writes a literal brace. The content placeholder has no quotes
        // around it because json_string supplies them and escapes the line feed in the first case.
        RouteReply r = post("/api/studio/memory",
                            fmt::format("{{\"content\":{},\"importance\":{},\"tags\":[\"t1\",\"t2\"]}}",
                                        json_string(c.content), c.importance));
        ASSERT_EQ(r.status, 200) << r.body;
        ids.push_back(static_cast<uint64_t>(json_number(r.json, "id")));
    }
    listed = get("/api/studio/memory");
    // items refers into listed, so listed must keep its value for as long as items is read.
    const auto& items = array_of(listed.json, "memories");
    ASSERT_EQ(items.size(), 3u);
    // Written within the same second or later: newest first, the larger id first among equals.
    for (size_t i = 0; i < 3; ++i) {
        // The cases were stored in order 0, 1, 2 and the list runs backwards: row 0 is case 2, the
        // deploy window, and row 2 is case 0, the build server. The same index picks the id.
        const Case& c = cases[2 - i];
        EXPECT_EQ(json_text(items[i], "content"), c.stored);
        EXPECT_NEAR(json_number(items[i], "importance"), c.stored_importance, 1e-6);
        EXPECT_EQ(static_cast<uint64_t>(json_number(items[i], "id")), ids[2 - i]);
        // A listing has no query to rank by, so score is present as null; the recall below returns
        // a number in the same field.
        EXPECT_TRUE(items[i].get("score")->is_null());
        EXPECT_EQ(array_of(items[i], "tags").size(), 2u);
    }

    // A limit of 0 is raised to 1 rather than refused or taken as no limit: three memories are
    // stored and exactly one comes back.
    RouteReply recalled = post("/api/studio/memory/recall", "{\"query\":\"what is the build server called\",\"limit\":0}");
    ASSERT_EQ(recalled.status, 200);
    const auto& hits = array_of(recalled.json, "results");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(json_text(hits[0], "content"), "the build server is named kestrel");
    EXPECT_GT(json_number(hits[0], "score"), 0.0);
    // These go straight into the store the gateway shares, past the route, and are visible to the
    // next request at once. The 25 of them give the recall more matches than its cap.
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(memory->remember(fmt::format("note number {}", i), 0.5, {}));
    // A limit of 100 is lowered to 20. Assigning recalled invalidates hits, which refers to the
    // earlier reply, so the size is read through a new array_of call.
    recalled = post("/api/studio/memory/recall", "{\"query\":\"note number\",\"limit\":100}");
    EXPECT_EQ(array_of(recalled.json, "results").size(), 20u);

    RouteReply forgot = post("/api/studio/memory/delete", fmt::format("{{\"id\":{}}}", ids[0]));
    EXPECT_EQ(forgot.status, 200);
    EXPECT_TRUE(json_bool(forgot.json, "deleted"));
    // Deleting an id that does not exist is no error: the route answers 200, and the deleted flag
    // alone tells the two outcomes apart.
    forgot = post("/api/studio/memory/delete", "{\"id\":987654321}");
    EXPECT_EQ(forgot.status, 200);
    EXPECT_FALSE(json_bool(forgot.json, "deleted"));
    // Three cases plus 25 notes less the one deleted make 27. The unknown id took nothing away.
    EXPECT_EQ(array_of(get("/api/studio/memory").json, "memories").size(), 27u);

    // The store's own rule, below the route's.
    auto blank = memory->remember(" \n\t ", 0.5, {});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "HTTP server error: memory content cannot be empty");
}

// The list a page at a time: newest first, the filter and the tag on the server, the
// window named in the answer, and without paging parameters the whole list as before.
TEST_F(StudioStoreRoutes, MemoryListPagesFiltersAndTagsOnTheServer) {
    // The loop index fixes every count below. Multiples of 3 say Apples, which is 100 of the 300
    // notes; multiples of 10 carry the pattern tag, which is 30 notes. Note 299 is the newest and
    // so comes first.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(memory->remember(fmt::format("note {} about {}", i, i % 3 == 0 ? "Apples" : "pears"), 0.5f,
                                     std::vector<std::string>{i % 10 == 0 ? "pattern" : "plain"}));
    }
    // Copies the texts out of the reply, so a get call can be passed directly as a temporary and
    // the result still be compared afterwards.
    auto contents = [](const RouteReply& r) {
        std::vector<std::string> out;
        for (const JsonValue& m : array_of(r.json, "memories")) out.push_back(json_text(m, "content"));
        return out;
    };
    const RouteReply first = get("/api/studio/memory?limit=3");
    ASSERT_EQ(first.status, 200) << first.body;
    // count is the number of matching memories, not the size of the page: 300 here although three
    // rows come back.
    EXPECT_EQ(json_number(first.json, "count"), 300);
    EXPECT_EQ(json_number(first.json, "offset"), 0);
    EXPECT_EQ(json_number(first.json, "limit"), 3);
    EXPECT_EQ(contents(first), (std::vector<std::string>{"note 299 about pears", "note 298 about pears", "note 297 about Apples"}));
    // Offset 298 leaves two of the 300 rows. A limit larger than the rest shortens the page
    // instead of failing.
    EXPECT_EQ(contents(get("/api/studio/memory?offset=298&limit=10")),
              (std::vector<std::string>{"note 1 about pears", "note 0 about Apples"}));
    // The filter ignores case and runs before the offset. Newest first, the Apples notes are 297,
    // 294, 291 and so on; skipping one and taking two gives 294 and 291, while count still reports
    // all 100.
    const RouteReply apples = get("/api/studio/memory?q=aPPles&offset=1&limit=2");
    EXPECT_EQ(json_number(apples.json, "count"), 100);
    EXPECT_EQ(contents(apples), (std::vector<std::string>{"note 294 about Apples", "note 291 about Apples"}));
    // Tag and text must both match: multiples of 10 that are also multiples of 3 are multiples of
    // 30, from 0 to 270, which makes 10 notes with 270 the newest. The request names no limit, and
    // the reply shows 50 as the one applied.
    const RouteReply tagged = get("/api/studio/memory?tag=pattern&q=apples");
    EXPECT_EQ(json_number(tagged.json, "count"), 10);
    EXPECT_EQ(json_number(tagged.json, "limit"), 50);
    EXPECT_EQ(contents(tagged).front(), "note 270 about Apples");
    // With no query parameters the default of 50 does not apply: all 300 come back, and the offset
    // field is left out of the answer altogether.
    const RouteReply whole = get("/api/studio/memory");
    EXPECT_EQ(array_of(whole.json, "memories").size(), 300u);
    EXPECT_EQ(whole.json.get("offset"), nullptr);
    // Zero and 501 lie outside the accepted limits, "ten" is no number, a negative offset is
    // refused, and the last value is larger than 64 bits can hold, so it must be rejected rather
    // than wrapped into a small offset. Each refusal has to name its parameter in backquotes; the
    // text before the '=' gives that name.
    for (const char* bad : {"limit=0", "limit=501", "limit=ten", "offset=-1", "offset=99999999999999999999"}) {
        const RouteReply r = get(std::string("/api/studio/memory?") + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_NE(error_message(r).find(std::string("query param `") + std::string(bad).substr(0, std::string(bad).find('=')) + "`"),
                  std::string::npos)
            << r.body;
    }
}

// Damage written into two memory rows: one no longer UTF-8, one still text but no longer
// what its hash says ("basil" read back as "casil"). The store opens; the list holds only
// the sound memory and says how many could not be read with the first one's error; recall
// never serves the damaged text; new memories go on being stored.
TEST_F(StudioStoreRoutes, DamagedMemoriesAreLeftOutAndReported) {
    // The ids from the replies are the row keys used to find the rows on disk later and to build
    // the expected error text.
    std::vector<uint64_t> ids;
    for (const char* text : {"the basil is on the windowsill", "the lantern hangs by the door", "the kettle is in the cupboard"}) {
        RouteReply r = post("/api/studio/memory", fmt::format("{{\"content\":\"{}\"}}", text));
        ASSERT_EQ(r.status, 200) << r.body;
        ids.push_back(static_cast<uint64_t>(json_number(r.json, "id")));
    }
    // The rows are altered in the file while no store has it open, so the damage is met by the
    // next open and not hidden by an index already in memory.
    close_stores();
    const std::string path = home.file(".halvoren/studio_memory.pelmo");
    // Makes an editor that overwrites the first byte of the first match in a row's bytes. The
    // length stays the same, so nothing but the text itself is damaged. The search must succeed,
    // or the test would go on with an undamaged row. The captured view refers to a string literal,
    // which outlives the editor.
    auto replace_byte = [](std::string_view from, uint8_t to) {
        return [from, to](std::vector<uint8_t>& payload) {
            auto at = std::search(payload.begin(), payload.end(), from.begin(), from.end());
            ASSERT_NE(at, payload.end());
            *at = to;
        };
    };
    // One letter changes, so the row is still valid text and only the comparison with its stored
    // hash can reveal the damage.
    testing::damage_memory_row(path, ids[0], replace_byte("basil", 'c'));
    // The byte 0xFF occurs in no valid UTF-8 sequence, so this row fails as text.
    testing::damage_memory_row(path, ids[1], replace_byte("lantern", 0xFF));
    open_stores();

    RouteReply listed = get("/api/studio/memory");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_TRUE(json_bool(listed.json, "available"));
    // count covers the readable memories only; the two damaged ones are reported apart in
    // unreadable, so the figures add up to the three stored.
    EXPECT_EQ(json_number(listed.json, "count"), 1);
    const auto& items = array_of(listed.json, "memories");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(json_text(items[0], "content"), "the kettle is in the cupboard");
    // Of the two failures the error text kept is that of ids[0], the first row damaged and the
    // first stored. Both places for an id in the message are filled from the same argument.
    EXPECT_EQ(json_number(listed.json, "unreadable"), 2);
    EXPECT_EQ(json_text(listed.json, "unreadable_error"),
              fmt::format("Database corrupted: __sys_memory row {0}: Memory record {0} content does not match its content_hash",
                          ids[0]));
    // The queries aim at the original wording, at the altered wording and at the row that is no
    // longer UTF-8. An empty result passes too: what may not appear is any text other than the
    // sound memory's.
    for (const char* query : {"basil windowsill", "casil windowsill", "lantern door"}) {
        RouteReply recalled = post("/api/studio/memory/recall", fmt::format("{{\"query\":\"{}\",\"limit\":5}}", query));
        for (const JsonValue& m : array_of(recalled.json, "results")) {
            EXPECT_EQ(json_text(m, "content"), "the kettle is in the cupboard") << query;
        }
    }
    RouteReply added = post("/api/studio/memory", "{\"content\":\"the basil moved to the balcony\"}");
    ASSERT_EQ(added.status, 200) << added.body;
    // The sound memory and the new one make two; the damaged rows stay out of the count after a
    // write as well.
    EXPECT_EQ(json_number(get("/api/studio/memory").json, "count"), 2);
}

// A memory store that cannot be opened at all: every memory route says why, never that the
// program has no memory store.
TEST_F(StudioStoreRoutes, AMemoryStoreThatCannotOpenSaysWhy) {
    close_stores();
    const std::string path = home.file(".halvoren/studio_memory.pelmo");
    // The database and its write-ahead log go together, so that no logged content of the former
    // database is left beside the file written next, which is 8192 letters and no database at all.
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    testing::write_text_file(path, std::string(8192, 'x'));
    // The stores are opened by hand here because the open is expected to fail. The memory pointer
    // is still set: the object exists to carry the reason, which is what lets the routes answer
    // with it.
    StudioStores stores = open_studio_stores();
    ASSERT_TRUE(stores.memory);
    GatewayExtras extras;
    extras.memory = stores.memory;
    extras.rag = stores.rag;
    gateway = std::make_unique<testing::GatewayHarness>();
    gateway->start({}, std::move(extras));
    // A second, direct open of the same file yields the expected message, so the routes are
    // compared with the store's real error and only its prefix is spelled out here.
    auto opened = StudioMemoryStore::open();
    ASSERT_FALSE(opened);
    const std::string why = opened.error().message();
    EXPECT_TRUE(why.starts_with("HTTP server error: PelmoraDB open failed: ")) << why;
    struct Route {
        std::string method, target, body;
    };
    // The bodies are well formed for their routes, so the 500 comes from the store that did not
    // open and not from a check on the request.
    for (const Route& r : {Route{"GET", "/api/studio/memory", ""}, Route{"POST", "/api/studio/memory", "{\"content\":\"x\"}"},
                           Route{"POST", "/api/studio/memory/recall", "{\"query\":\"x\"}"},
                           Route{"POST", "/api/studio/memory/delete", "{\"id\":1}"}}) {
        RouteReply got = testing::call_route(gateway->port(), r.method, r.target, r.body);
        EXPECT_EQ(got.status, 500) << r.target << ": " << got.body;
        EXPECT_EQ(error_message(got), why) << r.target;
    }
    // The gateway stops before the stores are closed, so no route is still using them.
    gateway->stop();
    (void)close_studio_stores(stores);
}

TEST_F(StudioStoreRoutes, ProjectsAreCreatedUpdatedListedAndDeleted) {
    // A name made of blanks counts as empty.
    RouteReply r = post("/api/studio/projects", "{\"name\":\"  \",\"description\":\"\",\"system_prompt\":\"\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_message(r), "HTTP server error: project name cannot be empty");

    // The name is trimmed, and a folder path of blanks is stored as no folder, which the reply
    // shows as null.
    r = post("/api/studio/projects", "{\"name\":\" Alpha \",\"description\":\"d\",\"system_prompt\":\"\",\"folder_path\":\"   \"}");
    ASSERT_EQ(r.status, 200) << r.body;
    // alpha refers into r, which later requests overwrite, so it is read right here and the id is
    // copied into its own string for use further down.
    const JsonValue& alpha = *r.json.get("project");
    const std::string alpha_id = json_text(alpha, "id");
    EXPECT_TRUE(alpha_id.starts_with("proj_"));
    EXPECT_EQ(json_text(alpha, "name"), "Alpha");
    EXPECT_TRUE(alpha.get("folder_path")->is_null());
    // The folder need not exist when a project is created; a sync is what looks for it.
    const std::string beta_id = make_project("Beta", "/somewhere");

    RouteReply listed = get("/api/studio/projects");
    EXPECT_EQ(json_text(listed.json, "backend"), "PelmoraDB v1.2.1 (SQL + Hybrid BM25/Vector RRF)");
    const auto& list = array_of(listed.json, "projects");
    ASSERT_EQ(list.size(), 2u);
    for (const JsonValue& p : list) {
        EXPECT_EQ(json_number(p, "doc_count"), 0);
        EXPECT_EQ(json_number(p, "chunk_count"), 0);
        EXPECT_EQ(json_number(p, "total_bytes"), 0);
    }

    // A well-formed id that belongs to no project.
    r = post("/api/studio/projects/update", "{\"id\":\"proj_0_0\",\"name\":\"x\"}");
    EXPECT_EQ(error_message(r), "HTTP server error: project not found: proj_0_0");
    r = post("/api/studio/projects/update", fmt::format("{{\"id\":{},\"name\":\" \"}}", json_string(beta_id)));
    EXPECT_EQ(error_message(r), "HTTP server error: project name cannot be empty");
    // An explicit null clears the folder path, whereas a field left out keeps its value:
    // description is not sent and stays "d".
    r = post("/api/studio/projects/update", fmt::format("{{\"id\":{},\"name\":\"Beta 2\",\"folder_path\":null}}", json_string(beta_id)));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_text(*r.json.get("project"), "name"), "Beta 2");
    EXPECT_EQ(json_text(*r.json.get("project"), "description"), "d");
    EXPECT_TRUE(r.json.get("project")->get("folder_path")->is_null());

    // Gives Alpha a document with indexed text, so that deleting the project has something to
    // remove beyond its own row.
    ASSERT_EQ(post("/api/studio/rag/ingest", fmt::format("{{\"project_id\":{},\"filename\":\"a.md\",\"content\":\"alpha text\"}}",
                                                        json_string(alpha_id))).status, 200);
    r = post("/api/studio/projects/delete", fmt::format("{{\"id\":{}}}", json_string(alpha_id)));
    EXPECT_TRUE(json_bool(r.json, "deleted"));
    // A repeated delete is answered with deleted false instead of an error.
    r = post("/api/studio/projects/delete", fmt::format("{{\"id\":{}}}", json_string(alpha_id)));
    EXPECT_FALSE(json_bool(r.json, "deleted"));
    EXPECT_EQ(array_of(get("/api/studio/projects").json, "projects").size(), 1u);
    EXPECT_TRUE(array_of(get("/api/studio/rag/docs?project_id=" + alpha_id).json, "documents").empty());
    // Looks below the routes. Beta has no documents, so an index with zero entries proves that
    // Alpha's chunks went with the project and are not merely hidden from the listing.
    auto db = projects->database();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->read_memory_index([](const pelmora::MemoryIndex& i) { return i.entries.size(); }), 0u);
}

// The files of the synced folder: each holds one fact only it states.
struct FolderFile {
    std::string rel;
    std::string fact;
};

// A made-up name only one station has.
std::string station_name(int i) { return fmt::format("quill{}{}", static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26)); }
// What only station i's file tells, and the question that asks for it.
const char* const kThings[] = {
    "anchor", "barometer", "beacon", "bellows", "boiler", "cistern", "compass", "crane", "dynamo", "ferry",
    "forge", "furnace", "gantry", "granary", "hangar", "harness", "kiln", "ladder", "lantern", "loom",
    "mill", "mortar", "orchard", "pantry", "periscope", "pulley", "quarry", "radar", "raft", "reservoir",
    "rudder", "sawmill", "sextant", "siren", "sluice", "smelter", "spindle", "stable", "telescope", "tether",
    "thresher", "tiller", "trawler", "turbine", "vat", "vault", "wagon", "weathervane", "winch", "windmill"};
// Station 3 gives "The bellows of quillda is numbered 7111", as 7000 + 3 * 37 is 7111. The index
// must stay within the fifty things, 0 to 49. The numbers then run from 7000 to 8813, all of four
// digits, so searching for one cannot hit part of another.
std::string station_fact(int i) {
    return fmt::format("The {0} of {1} is numbered {2}: every {0} at {1} carries the number {2}.", kThings[i],
                       station_name(i), 7000 + i * 37);
}
// Shares the thing and the station name with the fact but leaves out the number, so a hit is found
// by the words and can then be recognised by the number.
std::string station_question(int i) { return fmt::format("what number does the {} of {} carry", kThings[i], station_name(i)); }

// Prose of made-up three-syllable words, different for every seed.
std::string filler(int seed, size_t words) {
    static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pu", "do", "fe"};
    // The standard fixes the sequence this engine produces for a seed, and the plain remainder
    // below avoids the library distributions, whose results may differ between implementations.
    // The same seed therefore gives the same text on each run.
    std::mt19937 random(static_cast<uint32_t>(seed) * 7919u + 1u);
    std::string out;
    for (size_t i = 0; i < words; ++i) {
        for (int k = 0; k < 3; ++k) out += kSyllables[random() % 12];
        // After every twelfth word comes a full stop and a line feed. Twelve words of six letters
        // with their separators make one line of 85 bytes.
        out += (i % 12 == 11) ? ".\n" : " ";
    }
    return out;
}

TEST_F(StudioStoreRoutes, FolderSyncIngestsReingestsRemovesAndKeepsSkipped) {
    // The PDF files need both programs, so a missing one ends the test here under its own name
    // instead of as a puzzling sync error.
    for (const char* tool : {"groff", "ps2pdf"}) ASSERT_TRUE(testing::find_program(tool)) << tool << " is missing";
    const std::string folder = home.file("notes");
    std::map<int, std::string> rel_of;
    for (int i = 0; i < 50; ++i) {
        // The text before the fact is 40, 240, 440, 640 or 840 words long, so the answer lies at
        // different depths and not just at the start of a file.
        const std::string body = filler(i, 40 + (i % 5) * 200) + "\n" + station_fact(i) + "\n" + filler(i + 1, 60);
        // This test comes before the one for even numbers: 9, 19, 29, 39 and 49 are odd and would
        // otherwise become text files. The split is 5 PDF, 25 Markdown and 20 text files.
        if (i % 10 == 9) {
            rel_of[i] = fmt::format("pdf/station_{:02}.pdf", i);
            testing::make_pdf(folder + "/" + rel_of[i], {fmt::format("Station report {}. Written by Dana Okafor.", i), body});
        } else if (i % 2 == 0) {
            rel_of[i] = fmt::format("md/station_{:02}.md", i);
            testing::write_text_file(folder + "/" + rel_of[i], fmt::format("# Station {}\n\nWritten by Dana Okafor.\n\n## Codes\n\n{}", i, body));
        } else {
            rel_of[i] = fmt::format("txt/station_{:02}.txt", i);
            testing::write_text_file(folder + "/" + rel_of[i], fmt::format("Station {} notes. Written by Dana Okafor.\n\n{}", i, body));
        }
    }
    const std::string project = make_project("Stations", folder);
    const std::string sync = fmt::format("{{\"project_id\":{}}}", json_string(project));

    RouteReply first = post("/api/studio/projects/sync", sync);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(json_number(first.json, "scanned_files"), 50);
    EXPECT_EQ(json_number(first.json, "ingested_files"), 50);
    EXPECT_EQ(json_number(first.json, "skipped_unchanged"), 0);
    EXPECT_TRUE(array_of(first.json, "errors").empty()) << first.body;

    // Nothing changed on disk, so each of the 50 files is recognised and none is ingested or
    // removed.
    RouteReply second = post("/api/studio/projects/sync", sync);
    EXPECT_EQ(json_number(second.json, "ingested_files"), 0);
    EXPECT_EQ(json_number(second.json, "skipped_unchanged"), 50);
    EXPECT_EQ(json_number(second.json, "removed_missing"), 0);

    // Copies the documents into a map, so the state before the edits can still be compared after
    // later requests.
    auto docs_by_rel = [&] {
        std::map<std::string, JsonValue> out;
        const RouteReply listed = get("/api/studio/rag/docs?project_id=" + project);
        for (const JsonValue& d : array_of(listed.json, "documents")) {
            out[json_text(d, "rel_path")] = d;
        }
        return out;
    };
    auto before = docs_by_rel();
    // The size is checked first because the map's index operator would quietly add a null entry
    // for a path that is missing.
    ASSERT_EQ(before.size(), 50u);
    EXPECT_TRUE(json_text(before[rel_of[9]], "source_path").ends_with(rel_of[9]));

    // Known questions find the chunk that holds their answer, PDFs included: the fused
    // ranking puts it among the first hits, with the strongest lexical evidence of them all.
    for (int i : {3, 9, 24, 31, 49}) {
        // The five stations cover the three kinds: 3 and 31 are text, 24 is Markdown, 9 and 49 are
        // PDFs. For station 9 the answer is the hit that contains 7333.
        RouteReply q = post("/api/studio/rag/query",
                            fmt::format("{{\"project_id\":{},\"query\":{},\"limit\":10}}", json_string(project),
                                        json_string(station_question(i))));
        const auto& hits = array_of(q.json, "hits");
        // The filler has no digits and each number stands in one file's fact, so the number alone
        // identifies the chunk that answers.
        const auto answer = std::find_if(hits.begin(), hits.end(), [&](const JsonValue& h) {
            return json_text(h, "content").find(std::to_string(7000 + i * 37)) != std::string::npos;
        });
        ASSERT_NE(answer, hits.end()) << q.body;
        EXPECT_EQ(json_text(*answer, "rel_path"), rel_of[i]);
        EXPECT_EQ(json_text(*answer, "doc_id"), json_text(before[rel_of[i]], "id"));
        for (const JsonValue& h : hits) EXPECT_LE(json_number(h, "lexical_score"), json_number(*answer, "lexical_score"));
    }

    // An edited file is ingested again under a new id; a deleted file's document goes; a
    // file the walk now passes over (over 10 MiB, or binary) keeps its document.
    testing::write_text_file(folder + "/" + rel_of[2], "# Station 2\n\n" + station_fact(2) + " It was changed to 555.\n");
    std::filesystem::remove(folder + "/" + rel_of[4]);
    // 11 MiB, just past the limit of 10 MiB.
    testing::write_text_file(folder + "/" + rel_of[6], std::string(11u << 20, 'x'));
    // The explicit length keeps the NUL and what follows it; built from the bare literal, the
    // string would end after "bin" and be ordinary text.
    testing::write_text_file(folder + "/" + rel_of[8], std::string("bin\0ary", 7));
    RouteReply third = post("/api/studio/projects/sync", sync);
    ASSERT_EQ(third.status, 200) << third.body;
    // Fifty files less the deleted one and the two passed over leave 47, of which one is new and
    // 46 are unchanged. Only the deleted file counts as missing, so 49 documents remain.
    EXPECT_EQ(json_number(third.json, "scanned_files"), 47);
    EXPECT_EQ(json_number(third.json, "ingested_files"), 1);
    EXPECT_EQ(json_number(third.json, "skipped_unchanged"), 46);
    EXPECT_EQ(json_number(third.json, "removed_missing"), 1);
    EXPECT_EQ(json_number(third.json, "skipped_unsupported"), 2);
    auto after = docs_by_rel();
    EXPECT_EQ(after.size(), 49u);
    EXPECT_FALSE(after.contains(rel_of[4]));
    EXPECT_TRUE(after.contains(rel_of[6]));
    EXPECT_TRUE(after.contains(rel_of[8]));
    EXPECT_NE(json_text(after[rel_of[2]], "id"), json_text(before[rel_of[2]], "id"));
    RouteReply changed = post("/api/studio/rag/query",
                              fmt::format("{{\"project_id\":{},\"query\":{},\"limit\":20}}", json_string(project), json_string(station_question(2))));
    // The deleted file is checked here too, although the question is about station 2: none of the
    // hits may come from either outdated document.
    for (const JsonValue& h : array_of(changed.json, "hits")) {
        EXPECT_NE(json_text(h, "doc_id"), json_text(before[rel_of[2]], "id")) << "the old version is still found";
        EXPECT_NE(json_text(h, "doc_id"), json_text(before[rel_of[4]], "id")) << "the deleted file is still found";
    }

    // An overview question that no ranked hit answers with a first chunk gets the first
    // chunks of two documents in front, in rel_path order.
    RouteReply overview = post("/api/studio/rag/query",
                               fmt::format("{{\"project_id\":{},\"query\":\"give me an overview\",\"limit\":5}}",
                                           json_string(project)));
    // In path order the md folder precedes pdf and txt, and the Markdown files have even numbers,
    // so the first two are stations 0 and 2. Both added chunks carry the fixed score 0.95, and
    // they count towards the limit of 5 rather than coming on top of it.
    const auto& ohits = array_of(overview.json, "hits");
    ASSERT_GE(ohits.size(), 2u) << overview.body;
    EXPECT_LE(ohits.size(), 5u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(json_text(ohits[k], "rel_path"), k == 0 ? "md/station_00.md" : "md/station_02.md");
        EXPECT_EQ(json_number(ohits[k], "chunk_index"), 0);
        EXPECT_NEAR(json_number(ohits[k], "score"), 0.95, 1e-9);
        EXPECT_EQ(json_text(ohits[k], "section_title"), k == 0 ? "Station 0" : "Station 2");
    }
    // With a document list only those documents answer, their first chunk included.
    const std::string only = json_text(after[rel_of[9]], "id");
    RouteReply filtered = post("/api/studio/rag/query",
                               fmt::format("{{\"project_id\":{},\"query\":\"who wrote this document\",\"limit\":5,\"doc_ids\":[{}]}}",
                                           json_string(project), json_string(only)));
    const auto& fhits = array_of(filtered.json, "hits");
    ASSERT_FALSE(fhits.empty()) << filtered.body;
    for (const JsonValue& h : fhits) EXPECT_EQ(json_text(h, "doc_id"), only);
    // A first chunk has a section title even when its document has no Markdown heading to take one
    // from.
    EXPECT_EQ(json_text(fhits[0], "section_title").empty(), false);
}

TEST_F(StudioStoreRoutes, IngestReplacesDeduplicatesAndRefuses) {
    const std::string project = make_project("Notes");
    // The filename is n.md in every call, so an empty rel_path shows the fallback to the filename,
    // and rel alone decides which document is meant.
    auto ingest = [&](std::string_view rel, std::string_view content) {
        return post("/api/studio/rag/ingest", fmt::format("{{\"project_id\":{},\"filename\":\"n.md\",\"rel_path\":{},\"content\":{}}}",
                                                          json_string(project), json_string(rel), json_string(content)));
    };
    RouteReply a = ingest("", "The harbor light is green.");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_FALSE(json_bool(a.json, "deduplicated"));
    EXPECT_EQ(json_text(*a.json.get("document"), "rel_path"), "n.md");
    // Same path and same text: the existing document is returned under its id, and nothing new is
    // stored.
    RouteReply again = ingest("n.md", "The harbor light is green.");
    EXPECT_TRUE(json_bool(again.json, "deduplicated"));
    EXPECT_EQ(json_text(*again.json.get("document"), "id"), json_text(*a.json.get("document"), "id"));
    // Same path with other text: the new document takes the old one's place, so one document is
    // listed and it has the new id.
    RouteReply b = ingest("n.md", "The harbor light is red.");
    EXPECT_FALSE(json_bool(b.json, "deduplicated"));
    const RouteReply listed = get("/api/studio/rag/docs?project_id=" + project);
    const auto& docs = array_of(listed.json, "documents");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(json_text(docs[0], "id"), json_text(*b.json.get("document"), "id"));

    // 130 chunks go in as batches; all of them are found under the document.
    std::string longer;
    // Stops at 98,800 bytes. One round adds a filler line of 85 bytes and a marker of 9 to 12,
    // which comes to about a thousand rounds, and the rising marker keeps the rounds distinct.
    for (int i = 0; longer.size() < 130 * 760; ++i) longer += filler(i, 12) + fmt::format(" marker{} ", i);
    RouteReply big = ingest("big.md", longer);
    ASSERT_EQ(big.status, 200) << big.body;
    const std::string big_id = json_text(*big.json.get("document"), "id");
    // The count the reply claims is checked twice: it must exceed 128, and it must equal the
    // number of entries really in the index.
    const uint64_t chunks = static_cast<uint64_t>(json_number(*big.json.get("document"), "chunk_count"));
    EXPECT_GT(chunks, 128u);
    auto db = projects->database();
    ASSERT_TRUE(db);
    // A chunk carries its document's id as session_id. The field is optional, so its presence is
    // tested before it is read; each match adds one. The count is returned by value, and nothing
    // from the index is kept after the callback.
    EXPECT_EQ(db->read_memory_index([&](const pelmora::MemoryIndex& idx) {
        uint64_t n = 0;
        for (const auto& [id, e] : idx.entries) n += e.session_id && std::string_view(*e.session_id) == big_id;
        return n;
    }), chunks);

    struct Refusal {
        std::string filename;
        std::string content;
        std::string message;
    };
    // Each row is meant to fail for one reason. The blank filename comes with good content, and
    // content made of blanks alone gets the same message as unreadable content.
    const std::vector<Refusal> refusals = {
        {" ", "text", "HTTP server error: filename cannot be empty"},
        {"e.md", "   \n ",
         "HTTP server error: document appears to contain unreadable binary or corrupted text; please check the source file"},
        {"m.md", std::string("\x01\x02\x03\x04\x05\x06\x07\x08garbage\x0e\x0f\x10\x11\x12\x13", 23),
         "HTTP server error: document appears to contain unreadable binary or corrupted text; please check the source file"},
    };
    for (const Refusal& c : refusals) {
        RouteReply r = post("/api/studio/rag/ingest", fmt::format("{{\"project_id\":{},\"filename\":{},\"content\":{}}}",
                                                                  json_string(project), json_string(c.filename), json_string(c.content)));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(error_message(r), c.message) << c.filename;
    }
    // Ingest and query word the same mistake differently: the query answers 404 with a message
    // that has no "HTTP server error" prefix.
    RouteReply unknown = post("/api/studio/rag/ingest", "{\"project_id\":\"proj_1_1\",\"filename\":\"a.md\",\"content\":\"x\"}");
    EXPECT_EQ(error_message(unknown), "HTTP server error: project not found: proj_1_1");
    RouteReply unknown_query = post("/api/studio/rag/query", "{\"project_id\":\"proj_1_1\",\"query\":\"harbor\"}");
    EXPECT_EQ(unknown_query.status, 404);
    EXPECT_EQ(error_message(unknown_query), "project not found: proj_1_1");
    // This project was made without a folder, so sync has nothing to walk. A folder that is set
    // but absent on disk gets a message of its own below.
    RouteReply unlinked = post("/api/studio/projects/sync", fmt::format("{{\"project_id\":{}}}", json_string(project)));
    EXPECT_EQ(error_message(unlinked), "HTTP server error: project has no linked local folder_path");
    const std::string gone = make_project("Gone", home.file("no-such-folder"));
    EXPECT_EQ(error_message(post("/api/studio/projects/sync", fmt::format("{{\"project_id\":{}}}", json_string(gone)))),
              "HTTP server error: project folder does not exist: " + home.file("no-such-folder"));
}

// Names no chunk tag can hold as they are (a line feed, over 256 bytes with their key, a
// '%' beside a control character, headings with a tab or of 360 bytes) are ingested like any
// other file, and every hit and listing gives them back byte for byte.
TEST_F(StudioStoreRoutes, EveryFileNameIsIngestedAndFoundAsItself) {
    const std::string folder = home.file("odd");
    // 120 characters of three UTF-8 bytes each make the 360 bytes.
    const std::string cjk_title = [] {
        std::string t;
        for (int i = 0; i < 120; ++i) t += "\u6f22";
        return t;
    }();
    struct Named {
        std::string rel;
        std::string word;     // found only in this file
        std::string heading;  // empty: none
    };
    // The second name is 252 letters plus ".md", 255 bytes, the usual longest name on a Linux file
    // system; with "sub/" the path is 259 bytes, past 256 even before its key is added.
    const std::vector<Named> files = {
        {"sub/new\nline.md", "quillwort", ""},
        {"sub/" + std::string(252, 'n') + ".md", "bladderwrack", ""},
        {"per%cent\x7f" "name.txt", "samphire", ""},
        {"headings.md", "glasswort", "Tab\there"},
        {"wide.md", "sea-kale", cjk_title},
    };
    // The files share one sentence apart from their word, so that word is what must lead the query
    // to the right one.
    for (const Named& f : files) {
        const std::string heading = f.heading.empty() ? std::string() : "# " + f.heading + "\n\n";
        testing::write_text_file(folder + "/" + f.rel, heading + "The tide pool holds " + f.word + " today.\n");
    }
    const std::string project = make_project("Odd names", folder);
    RouteReply synced = post("/api/studio/projects/sync", fmt::format("{{\"project_id\":{}}}", json_string(project)));
    ASSERT_EQ(synced.status, 200) << synced.body;
    // All five must be ingested with no errors listed; a name the index could not hold would
    // otherwise show up as a skipped file.
    EXPECT_EQ(json_number(synced.json, "ingested_files"), 5) << synced.body;
    EXPECT_TRUE(array_of(synced.json, "errors").empty()) << synced.body;

    std::set<std::string> listed;
    const RouteReply docs = get("/api/studio/rag/docs?project_id=" + project);
    for (const JsonValue& d : array_of(docs.json, "documents")) {
        listed.insert(json_text(d, "rel_path"));
    }
    for (const Named& f : files) {
        EXPECT_TRUE(listed.contains(f.rel)) << f.rel;
        RouteReply q = post("/api/studio/rag/query", fmt::format("{{\"project_id\":{},\"query\":{}}}", json_string(project),
                                                                 json_string("where is the " + f.word)));
        const auto& hits = array_of(q.json, "hits");
        ASSERT_FALSE(hits.empty()) << q.body;
        EXPECT_EQ(json_text(hits[0], "rel_path"), f.rel);
        // The filename is the path without its folder. Cutting at the first slash is enough
        // because these paths have one folder at most.
        EXPECT_EQ(json_text(hits[0], "filename"), f.rel.substr(f.rel.find('/') == std::string::npos ? 0 : f.rel.find('/') + 1));
        if (f.heading == "Tab\there") {
            EXPECT_EQ(json_text(hits[0], "section_title"), f.heading);
        }
        // A title cut to fit its tag keeps whole characters from its start.
        if (f.heading == cjk_title) {
            // The remainder by three catches a cut inside a character, which the prefix check
            // would let through: the first bytes of a character are still a prefix of the title.
            const std::string shown = json_text(hits[0], "section_title");
            EXPECT_FALSE(shown.empty());
            EXPECT_TRUE(cjk_title.starts_with(shown)) << shown;
            EXPECT_EQ(shown.size() % 3, 0u);
        }
    }

    // A name only a request can carry: a NUL inside it.
    const std::string nul_name("nul\0name.md", 11);
    // Goes to the store directly and passes the odd name both as filename and as relative path, so
    // both fields are checked on the way back.
    auto added = projects->add_document(project, nul_name, nul_name, std::nullopt, "The tide pool holds eelgrass today.");
    ASSERT_TRUE(added) << added.error().message();
    auto hits = projects->search(project, "where is the eelgrass", 5, std::nullopt);
    ASSERT_TRUE(hits && !hits->empty());
    EXPECT_EQ((*hits)[0].filename, nul_name);
    EXPECT_EQ((*hits)[0].rel_path, nul_name);
}

// A document that answers the query scores well above documents that merely share the
// project: their scores say they are weak, instead of following the first at 0.9 and more.
TEST_F(StudioStoreRoutes, SearchScoresSeparateWeakMatchesFromStrong) {
    const std::string project = make_project("Garden");
    // All four texts contain "garden", so each shares a word with the query, but only the first
    // also has "prune" and "roses".
    const std::vector<std::pair<std::string, std::string>> docs = {
        {"roses.md", "# Roses\n\nPrune the roses in the garden in late winter: cut each cane above an outward bud."},
        {"taxes.md", "# Taxes\n\nThe garden shed holds the receipts for the quarterly tax return of the shop."},
        {"trains.md", "# Trains\n\nThe night train leaves the central station at ten and passes the garden city."},
        {"soup.md", "# Soup\n\nSimmer the lentils with onion, carrot and cumin from the garden for forty minutes."},
    };
    for (const auto& [name, text] : docs) {
        RouteReply r = post("/api/studio/rag/ingest", fmt::format("{{\"project_id\":{},\"filename\":{},\"content\":{}}}",
                                                                  json_string(project), json_string(name), json_string(text)));
        ASSERT_EQ(r.status, 200) << r.body;
    }
    RouteReply q = post("/api/studio/rag/query", fmt::format("{{\"project_id\":{},\"query\":\"how do I prune the roses in the garden\",\"limit\":10}}",
                                                             json_string(project)));
    const auto& hits = array_of(q.json, "hits");
    ASSERT_FALSE(hits.empty()) << q.body;
    EXPECT_EQ(json_text(hits[0], "rel_path"), "roses.md");
    const double strong = json_number(hits[0], "score");
    EXPECT_GT(strong, 0.5) << q.body;
    // The others are measured against the best hit: if it scores 0.8, each must stay under 0.4.
    // With a single hit the loop has nothing to check, which also passes.
    for (size_t i = 1; i < hits.size(); ++i) {
        EXPECT_LT(json_number(hits[i], "score"), strong / 2) << json_text(hits[i], "rel_path") << " " << q.body;
    }
}

TEST_F(StudioStoreRoutes, ChunksWithoutADocumentRowAreNeverFoundAndGoAtTheNextOpen) {
    const std::string project = make_project("Orphans");
    ASSERT_EQ(post("/api/studio/rag/ingest", fmt::format("{{\"project_id\":{},\"filename\":\"kept.md\",\"content\":\"zebra crossing rules\"}}",
                                                        json_string(project))).status, 200);
    // What an ingest killed between its chunks and its row leaves behind.
    auto db = std::optional<pelmora::Database>(*projects->database());
    pelmora::MemoryDocument orphan;
    // The orphan is made to look like a real chunk: the project as its namespace, the document id
    // in session_id, tags and external_id, and a vector from the embedder its model names. What it
    // lacks is a document row, so that alone must keep it out.
    orphan.content = "zebra crossing rules of the lost document";
    orphan.tags = {"doc:doc_1_999999", "file:lost.md", "rel:lost.md", "sec:", "idx:0"};
    orphan.vector = pelmora::HashEmbedder(256).embed(orphan.content);
    orphan.namespace_name = project;
    orphan.session_id = "doc_1_999999";
    orphan.external_id = "doc_1_999999:0";
    orphan.embedding_model = "pelmora-hash-256";
    ASSERT_TRUE(db->memory_insert({orphan}, true, 1000));
    RouteReply q = post("/api/studio/rag/query", fmt::format("{{\"project_id\":{},\"query\":\"zebra crossing\"}}", json_string(project)));
    // The orphan contains both query words, so without the check against the document rows there
    // would be two hits.
    ASSERT_EQ(array_of(q.json, "hits").size(), 1u) << q.body;
    EXPECT_EQ(json_text(array_of(q.json, "hits")[0], "filename"), "kept.md");
    db.reset();
    open_stores();
    // The open itself cleans up: one entry remains, the single chunk of kept.md.
    EXPECT_EQ(projects->database()->read_memory_index([](const pelmora::MemoryIndex& i) { return i.entries.size(); }), 1u);
}

// The storage refusing the write that removes a document's or a project's chunks: the delete
// reports it and keeps the rows, whose document stays whole and searchable; once the removal
// goes through, the row goes too and no search finds its chunks.
TEST_F(StudioStoreRoutes, AFailedChunkRemovalKeepsTheRowAndReportsIt) {
    // Wraps the ordinary file storage. The test and the reopened stores share the object, so
    // faults can be switched on while the database is running.
    auto fault = std::make_shared<pelmora::FaultInjectingStorage>(pelmora::posix_storage());
    pelmora::PagerOptions options;
    options.storage = fault;
    open_stores(options);
    const std::string project = make_project("Faulty");
    std::map<std::string, std::string> doc_of;  // file name -> document id
    for (const auto& [file, text] : {std::pair{"keeper.md", "The lighthouse keeper logs the tides at dawn."},
                                     std::pair{"ferry.md", "The ferry timetable changes every winter."}}) {
        RouteReply r = post("/api/studio/rag/ingest", fmt::format("{{\"project_id\":{},\"filename\":\"{}\",\"content\":{}}}",
                                                                 json_string(project), file, json_string(text)));
        ASSERT_EQ(r.status, 200) << r.body;
        doc_of[file] = json_text(*r.json.get("document"), "id");
    }
    const std::string keeper = doc_of["keeper.md"];
    auto listed_docs = [&] {
        std::set<std::string> ids;
        const RouteReply listed = get("/api/studio/rag/docs?project_id=" + project);
        for (const JsonValue& d : array_of(listed.json, "documents")) {
            ids.insert(json_text(d, "id"));
        }
        return ids;
    };
    // Counts the hits that belong to the keeper document; its one sentence makes one chunk, so 1
    // means whole and 0 means gone. The status check is an EXPECT because gtest's ASSERT macros
    // return without a value, which a lambda with a result cannot do.
    auto keeper_hits = [&] {
        RouteReply q = post("/api/studio/rag/query",
                            fmt::format("{{\"project_id\":{},\"query\":\"lighthouse keeper tides\"}}", json_string(project)));
        EXPECT_EQ(q.status, 200) << q.body;
        size_t n = 0;
        for (const JsonValue& h : array_of(q.json, "hits")) n += json_text(h, "doc_id") == keeper;
        return n;
    };
    ASSERT_EQ(keeper_hits(), 1u);

    // Built once and used twice: for the delete that must fail and, at the end, for the same
    // delete once the storage works again.
    const std::string delete_doc =
        fmt::format("{{\"project_id\":{},\"doc_id\":{}}}", json_string(project), json_string(keeper));
    const std::string delete_project = fmt::format("{{\"id\":{}}}", json_string(project));
    struct Removal {
        std::string target, body, message;
    };
    for (const Removal& c : {Removal{"/api/studio/rag/delete", delete_doc, "HTTP server error: PelmoraDB delete doc failed: "},
                             Removal{"/api/studio/projects/delete", delete_project,
                                     "HTTP server error: PelmoraDB delete project failed: "}}) {
        SCOPED_TRACE(c.target);
        // The first write after this, the chunk removal's, fails; later writes go through.
        fault->arm({pelmora::FaultKind::NoSpace, 0, false});
        RouteReply r = post(c.target, c.body);
        // Switched off before the checks, so the requests that follow see working storage; fired
        // then confirms that the error came from the planted fault.
        fault->disarm();
        ASSERT_TRUE(fault->fired());
        EXPECT_EQ(r.status, 500) << r.body;
        // The path in the message is the write-ahead log, the first file the removal writes to.
        EXPECT_EQ(error_message(r), c.message + "I/O error: No space left on device (" +
                                        home.file(".halvoren/studio_projects.pelmo-wal") + ")");
        // Runs after each failed delete, so it also shows that the attempt on the whole project
        // left both documents in place.
        EXPECT_EQ(listed_docs(), (std::set<std::string>{keeper, doc_of["ferry.md"]}));
        EXPECT_EQ(keeper_hits(), 1u) << "a listed document lost its chunks";
    }
    EXPECT_EQ(array_of(get("/api/studio/projects").json, "projects").size(), 1u);

    // With no fault armed the same request succeeds, the row and its chunk go together, and the
    // ferry document is untouched.
    RouteReply removed = post("/api/studio/rag/delete", delete_doc);
    EXPECT_TRUE(json_bool(removed.json, "deleted")) << removed.body;
    EXPECT_EQ(listed_docs(), std::set<std::string>{doc_of["ferry.md"]});
    EXPECT_EQ(keeper_hits(), 0u);
}

// A replacement is one transaction on a handle every route shares. While it runs and then
// fails (the storage refusing a write), other routes keep writing: each write they are
// told succeeded must be there afterwards, none may have gone with the replacement's
// rollback, and the file keeps its old version whole.
TEST_F(StudioStoreRoutes, WritesAcknowledgedDuringAFailingReplacementSurviveIt) {
    auto fault = std::make_shared<pelmora::FaultInjectingStorage>(pelmora::posix_storage());
    pelmora::PagerOptions options;
    options.storage = fault;
    open_stores(options);
    const std::string project = make_project("Units");
    const std::string other = make_project("Elsewhere");
    auto ingest = [&](const std::string& into, std::string_view rel, const std::string& content) {
        return post("/api/studio/rag/ingest", fmt::format("{{\"project_id\":{},\"filename\":{},\"content\":{}}}",
                                                          json_string(into), json_string(rel), json_string(content)));
    };
    RouteReply first = ingest(project, "long.md", "The first version of the long report.");
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string first_id = json_text(*first.json.get("document"), "id");
    // Long enough that its unit runs for a good while after the storage starts refusing.
    std::string longer;
    // 1,900,000 bytes, about nineteen times the long document of the ingest test.
    for (int i = 0; longer.size() < 2500 * 760; ++i) longer += filler(i, 12) + fmt::format(" marker{} ", i);

    auto copy = projects->database();
    ASSERT_TRUE(copy);
    // The test's own handle on the shared database, used to watch the transaction state from
    // outside. Being optional, it can be dropped before the checks.
    std::optional<pelmora::Database> watched(std::move(*copy));
    auto in_unit = [&] {
        return watched->with_locked_state([](pelmora::EngineState&, pelmora::Pager& p) { return p.in_transaction(); });
    };
    RouteReply replaced;
    // The thread writes replaced, which may be read only after the join. Until both threads are
    // joined no ASSERT may run: leaving the function with a joinable std::thread ends the whole
    // program. That is why the result of the wait is kept and checked later.
    std::thread replacer([&] { replaced = ingest(project, "long.md", longer); });
    // Once the replacement's transaction is open, its next write fails.
    const bool began = testing::wait_until(in_unit, std::chrono::seconds(60));
    fault->arm({pelmora::FaultKind::NoSpace, 0, false});
    std::atomic<bool> replacing{true};
    std::vector<std::string> acknowledged;  // project names and document files, each told 200
    std::thread writer([&] {
        // Once the flag clears, the loop runs on to the next multiple of 8: if it clears during
        // write 13, then 14 and 15 still go out and 16 stops it. Even numbers create projects and
        // odd ones ingest notes, so both kinds of write are tried.
        for (int i = 0; replacing.load() || i % 8 != 0; ++i) {
            const std::string name = fmt::format("w{}", i);
            RouteReply r = i % 2 ? ingest(other, name + ".md", "A note called " + name + ".")
                                 : post("/api/studio/projects", fmt::format("{{\"name\":\"{}\"}}", name));
            // Refused writes are simply not recorded, since the fault may strike this thread's
            // request too; the promise under test covers the ones answered with 200.
            if (r.status == 200) acknowledged.push_back(name);
        }
    });
    // The order matters: the replacement ends with the fault still armed, then the storage is
    // restored, and then the writer is told to stop and joined. After that the list of
    // acknowledged names belongs to this thread alone.
    replacer.join();
    fault->disarm();
    replacing = false;
    writer.join();
    watched.reset();
    // These three establish that the scene really took place: a transaction was open, the fault
    // struck, and the replacement failed. Without them the checks below could pass with nothing
    // having gone wrong.
    ASSERT_TRUE(began) << "the replacement never opened its transaction";
    ASSERT_TRUE(fault->fired());
    ASSERT_NE(replaced.status, 200) << "the replacement did not fail: " << replaced.body;

    std::set<std::string> stored;
    const RouteReply projects_now = get("/api/studio/projects");
    for (const JsonValue& p : array_of(projects_now.json, "projects")) stored.insert(json_text(p, "name"));
    const RouteReply notes_now = get("/api/studio/rag/docs?project_id=" + other);
    for (const JsonValue& d : array_of(notes_now.json, "documents")) {
        const std::string file = json_text(d, "filename");
        // Cuts the three characters of ".md", so w1.md is matched as w1, and project names and
        // notes can be looked up in one set.
        stored.insert(file.substr(0, file.size() - 3));
    }
    // An empty list would make the loop below pass without testing anything.
    ASSERT_FALSE(acknowledged.empty());
    for (const std::string& name : acknowledged) EXPECT_TRUE(stored.contains(name)) << name << " was acknowledged and is gone";
    const RouteReply long_now = get("/api/studio/rag/docs?project_id=" + project);
    const auto& docs = array_of(long_now.json, "documents");
    ASSERT_EQ(docs.size(), 1u);
    // The first id means the old document was kept, not stored anew; the single hit below shows
    // its chunk is still indexed.
    EXPECT_EQ(json_text(docs[0], "id"), first_id);
    RouteReply q = post("/api/studio/rag/query", fmt::format("{{\"project_id\":{},\"query\":\"first version long report\"}}",
                                                           json_string(project)));
    ASSERT_EQ(array_of(q.json, "hits").size(), 1u) << q.body;
}

TEST_F(StudioStoreRoutes, EveryStudioRouteRefusesForeignOriginsAndHosts) {
    // The project is linked to a real folder, so a sync that got past the refusal would have
    // something to walk.
    const std::string project = make_project("Guarded", home.path());
    const std::string sync = fmt::format("{{\"project_id\":{}}}", json_string(project));
    struct Route {
        std::string method, target, body;
    };
    // The query route is sent the sync body, which has no query field, and must still answer 403:
    // the refusal takes precedence over a complaint about the body.
    const std::vector<Route> routes = {
        {"GET", "/api/studio/memory", ""},          {"POST", "/api/studio/memory", "{\"content\":\"x\"}"},
        {"GET", "/api/studio/projects", ""},        {"POST", "/api/studio/projects/sync", sync},
        {"POST", "/api/studio/rag/query", sync},    {"GET", "/api/studio/rag/docs?project_id=" + project, ""},
    };
    for (const Route& r : routes) {
        // Browsers send the origin "null" for pages without a proper origin, such as sandboxed
        // frames, so it has to be refused like a foreign one.
        for (const char* headers : {"Origin: http://evil.example\r\n", "Origin: null\r\n"}) {
            RouteReply got = testing::call_route(gateway->port(), r.method, r.target, r.body, headers);
            EXPECT_EQ(got.status, 403) << r.target << " " << headers;
        }
        // A rebinding page reaches the loopback port under its own name.
        testing::HttpReply raw = testing::exchange(
            gateway->port(), fmt::format("{} {} HTTP/1.1\r\nHost: evil.example\r\nContent-Length: {}\r\n\r\n{}", r.method,
                                         r.target, r.body.size(), r.body));
        // The request is written out by hand and has no Origin header, so here the Host name by
        // itself causes the refusal.
        EXPECT_EQ(raw.status, 403) << r.target;
    }
    // Asked without foreign headers: the refused requests must also have left no memory and no
    // document behind.
    EXPECT_EQ(array_of(get("/api/studio/memory").json, "memories").size(), 0u);
    EXPECT_TRUE(array_of(get("/api/studio/rag/docs?project_id=" + project).json, "documents").empty());
}

// Whether the memory index came back from its cache: no entry waits to be placed again.
bool restored_from_cache(const pelmora::Database& db) {
    // An index with nothing in it has nothing pending either, so the second condition is needed; a
    // store must hold at least one vector before this can be true.
    return db.read_memory_index([](const pelmora::MemoryIndex& i) { return i.pending.empty() && !i.spaces.empty(); });
}

TEST_F(StudioStoreRoutes, ClosingSavesTheCacheAndTheNextOpenNeedsNoRebuild) {
    const std::string project = make_project("Cached");
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(post("/api/studio/rag/ingest", fmt::format("{{\"project_id\":{},\"filename\":\"f{}.md\",\"content\":{}}}",
                                                            json_string(project), i, json_string(filler(i, 300)))).status, 200);
    }
    // The memory store needs an entry of its own, or the check on its restored index at the end
    // could not hold.
    ASSERT_EQ(post("/api/studio/memory", "{\"content\":\"cached memory\"}").status, 200);
    // A request still running through the close.
    auto held = std::optional<pelmora::Database>(*projects->database());
    // The writes above have left the saved cache behind the index, so a true value after the close
    // can only be the close's doing.
    EXPECT_FALSE(held->read_memory_index([](const pelmora::MemoryIndex& i) { return i.cache_current; }));

    StudioStores stores{memory, projects};
    // Routes stop first, then the stores close, with the held handle still open across both steps.
    gateway->stop();
    close_studio_stores(stores);
    // Read through the held handle: the close saves the cache at once and does not wait for the
    // last handle to go.
    EXPECT_TRUE(held->read_memory_index([](const pelmora::MemoryIndex& i) { return i.cache_current; }));
    // A closed store answers errors, not crashes, to requests that still reach it.
    auto late = projects->list_projects();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "HTTP server error: PelmoraDB store closed");
    EXPECT_FALSE(memory->list());
    // Released before the reopening, so the next open starts without a handle left over from the
    // earlier stores.
    held.reset();

    open_stores();
    auto db = projects->database();
    ASSERT_TRUE(db);
    EXPECT_TRUE(restored_from_cache(*db)) << "the project store rebuilt its vectors";
    auto mdb = memory->database();
    EXPECT_TRUE(restored_from_cache(*mdb)) << "the memory store rebuilt its vectors";
    EXPECT_EQ(array_of(get("/api/studio/rag/docs?project_id=" + project).json, "documents").size(), 5u);
}

}  // namespace
}  // namespace halvoren
