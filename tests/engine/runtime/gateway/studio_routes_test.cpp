/*
 * Checks the studio memory, project and document routes over HTTP, then the JSON helpers behind
 * them by direct calls. The fakes stand in for the stores: they hand back canned or in-memory data
 * and keep the arguments they received, so a test can check both the reply and what reached the
 * store. Most HTTP cases are rows of Exchange run in order by run_table, and later rows may depend
 * on what earlier ones stored. The fakes are shared between the fixture and the gateway, which is
 * how a test changes their answers between requests.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/gateway/studio_json.h"
#include "engine/runtime/gateway/studio_routes.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"

namespace halvoren {
namespace {

using testing::GatewayHarness;

// Stores that answer from memory and remember what the routes passed them.
class FakeRag : public RagBackend {
public:
    std::string_view name() const override { return "Fake RAG"; }
    std::string_view path() const override { return "/tmp/fake.json"; }
    std::expected<std::vector<ProjectRecord>, RuntimeError> list_projects() const override {
        std::lock_guard lock(mutex);
        // Setting fail turns the listing into a store error, which lets a test reach the route's
        // failure path.
        if (fail) return std::unexpected(RuntimeError::http("store down"));
        return projects;
    }
    std::expected<ProjectRecord, RuntimeError> create_project(std::string_view name, std::string_view description,
                                                              std::string_view system_prompt,
                                                              std::optional<std::string_view> folder) const override {
        std::lock_guard lock(mutex);
        if (name.empty()) return std::unexpected(RuntimeError::http("project name cannot be empty"));
        // Ids follow the list size, so the first project is p1 and the second p2. They stay
        // distinct because delete_project does not erase anything.
        ProjectRecord p{"p" + std::to_string(projects.size() + 1), std::string(name), std::string(description),
                        std::string(system_prompt)};
        if (folder) p.folder_path = std::string(*folder);
        projects.push_back(p);
        return p;
    }
    // Applies just the fields that are set, so a field the route leaves out keeps its stored
    // value. The search is linear and the updated record is returned as a copy.
    std::expected<ProjectRecord, RuntimeError> update_project(std::string_view id,
                                                              const ProjectUpdate& u) const override {
        std::lock_guard lock(mutex);
        for (ProjectRecord& p : projects) {
            if (p.id != id) continue;
            if (u.name) p.name = std::string(*u.name);
            if (u.description) p.description = std::string(*u.description);
            if (u.system_prompt) p.system_prompt = std::string(*u.system_prompt);
            // folder_path is a nested optional with three meanings: outer unset keeps the folder,
            // outer set with an empty inner clears it, and both set replaces it.
            if (u.folder_path) {
                p.folder_path.reset();
                if (*u.folder_path) p.folder_path = std::string(**u.folder_path);
            }
            return p;
        }
        return std::unexpected(RuntimeError::http("project not found"));
    }
    // Reports success for p1 alone and removes nothing; the id is recorded in either case.
    std::expected<bool, RuntimeError> delete_project(std::string_view id) const override {
        std::lock_guard lock(mutex);
        last_id = std::string(id);
        return id == "p1";
    }
    // Returns the same document for any project id, so the id to check is the one in last_id or
    // the one the route puts in its reply.
    std::expected<std::vector<ProjectDocument>, RuntimeError> list_documents(std::string_view id) const override {
        std::lock_guard lock(mutex);
        last_id = std::string(id);
        return std::vector<ProjectDocument>{doc};
    }
    // Builds the reply from the canned doc with the caller's names filled in. The text "same"
    // plays the part of content that is already stored and sets the deduplicated flag.
    std::expected<AddedDocument, RuntimeError> add_document(std::string_view project, std::string_view filename,
                                                            std::string_view rel_path,
                                                            std::optional<std::string_view> source,
                                                            std::string_view text) const override {
        std::lock_guard lock(mutex);
        last_text = std::string(text);
        ProjectDocument d = doc;
        d.project_id = std::string(project);
        d.filename = std::string(filename);
        d.rel_path = std::string(rel_path);
        d.source_path = source ? std::optional<std::string>(std::string(*source)) : std::nullopt;
        return AddedDocument{d, text == "same"};
    }
    std::expected<bool, RuntimeError> delete_document(std::string_view, std::string_view doc_id) const override {
        std::lock_guard lock(mutex);
        // Shares last_id with delete_project and list_documents, so it holds the id from whichever
        // of these calls ran last.
        last_id = std::string(doc_id);
        return true;
    }
    std::expected<FolderSyncReport, RuntimeError> sync_folder(std::string_view id) const override {
        std::lock_guard lock(mutex);
        if (id != "p1") return std::unexpected(RuntimeError::http("project not found"));
        // The numbers are, in order, scanned, ingested, unchanged, removed and unsupported files;
        // the sync row in the project test spells them out by name.
        return FolderSyncReport{"p1", "/data/p1", {"a.md: Permission denied"}, 4, 2, 1, 0, 1};
    }
    // Ignores the limit and the document filter when answering and merely records them. A test
    // must therefore check last_limit and last_doc_ids, not the number of hits.
    std::expected<std::vector<RetrievalHit>, RuntimeError> search(
        std::string_view, std::string_view query, uint64_t limit,
        const std::optional<std::vector<std::string>>& ids) const override {
        std::lock_guard lock(mutex);
        last_query = std::string(query);
        last_limit = limit;
        last_doc_ids = ids;
        return hits;
    }
    std::expected<std::string, RuntimeError> pdf_to_text(std::span<const uint8_t> pdf,
                                                         const std::function<bool()>&) const override {
        std::string bytes(pdf.begin(), pdf.end());
        if (bytes.empty()) return std::unexpected(RuntimeError::http("PDF contains no selectable text layer"));
        // The prefix marks text that came through PDF extraction, so last_text tells it apart from
        // plain content.
        return "pdf:" + bytes;
    }

    // The backend methods are const, so whatever they record has to be mutable. The lock is needed
    // because requests may be handled on a thread other than the test's.
    mutable std::mutex mutex;
    mutable std::vector<ProjectRecord> projects;
    mutable std::string last_id, last_text, last_query;
    mutable uint64_t last_limit = 0;
    // Left unset when the route passes no filter, which differs from an empty list.
    mutable std::optional<std::vector<std::string>> last_doc_ids;
    std::vector<RetrievalHit> hits;
    // Size 5, then the hash, 1 chunk, 5 characters, created at 10 and updated at 11.
    // DocumentRoutes expects exactly these values in its JSON.
    ProjectDocument doc{"d1", "p1", "a.md", "docs/a.md", std::nullopt, 5, std::string(64, 'a'), 1, 5, 10, 11};
    bool fail = false;
};

// Memory store with fixed answers: remember gives id 42, and forget finds 7, fails on 99 and
// reports false for other ids. The items are set before the gateway starts and do not change
// afterwards, which is why list reads them without the lock.
class FakeMemory : public MemoryBackend {
public:
    std::string_view name() const override { return "Fake memory"; }
    std::string_view path() const override { return "/tmp/memory.db"; }
    std::expected<std::vector<MemoryItem>, RuntimeError> list() const override { return items; }
    std::expected<uint64_t, RuntimeError> remember(std::string_view content, float importance,
                                                   std::span<const std::string> tags) const override {
        std::lock_guard lock(mutex);
        last_content = std::string(content);
        last_importance = importance;
        last_tags.assign(tags.begin(), tags.end());
        return 42;
    }
    std::expected<std::vector<MemoryItem>, RuntimeError> recall(std::string_view query, uint64_t limit) const override {
        std::lock_guard lock(mutex);
        // Writes to the same field as remember, so last_content is the query after a recall and
        // the stored text after a remember.
        last_content = std::string(query);
        last_limit = limit;
        return items;
    }
    std::expected<bool, RuntimeError> forget(uint64_t id) const override {
        if (id == 99) return std::unexpected(RuntimeError::http("disk full"));
        return id == 7;
    }

    mutable std::mutex mutex;
    mutable std::string last_content;
    mutable float last_importance = 0;
    mutable std::vector<std::string> last_tags;
    mutable uint64_t last_limit = 0;
    std::vector<MemoryItem> items;
};

// One request and the exact reply it must get. The body is ignored for GET rows.
struct Exchange {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string reply;
};

// Runs the rows in order against one gateway. The checks are EXPECTs, so a mismatch does not stop
// the later rows, and a row that fails to store something can make those after it fail too.
void run_table(GatewayHarness& gw, const std::vector<Exchange>& table) {
    for (const Exchange& e : table) {
        // The method is a char pointer, so it is wrapped in a string to compare text and not
        // addresses. Anything other than GET is sent as a POST.
        auto r = std::string(e.method) == "GET" ? gw.get(e.target) : gw.post(e.target, e.body);
        EXPECT_EQ(r.status, e.status) << e.method << " " << e.target << " " << e.body;
        EXPECT_EQ(r.body, e.reply) << e.method << " " << e.target << " " << e.body;
    }
}

const std::string kRagUnavailable =
    "{\"error\":{\"message\":\"Studio Project RAG backend unavailable\",\"type\":\"rag_unavailable\"}}";

TEST(StudioRoutes, WithoutStores) {
    GatewayHarness gw;
    gw.start();
    // Without stores, the read-like routes (listing, recall, query) answer 200 with available
    // false, while the routes that change something answer 400. Bodies such as "not json" and "{"
    // get the same answers, so the missing store is noticed before the body can cause a parse
    // error.
    run_table(gw, {
        {"GET", "/api/studio/memory", "", 200,
         "{\"available\":false,\"backend\":\"\",\"path\":\"\",\"count\":0,\"memories\":[]}"},
        {"POST", "/api/studio/memory", "not json", 400,
         "{\"error\":{\"message\":\"Studio PelmoraDB memory is only active in Halvoren Studio Desktop\",\"type\":"
         "\"memory_unavailable\"}}"},
        {"POST", "/api/studio/memory/recall", "not json", 200, "{\"available\":false,\"results\":[]}"},
        {"POST", "/api/studio/memory/delete", "{", 400,
         "{\"error\":{\"message\":\"Studio PelmoraDB memory unavailable\",\"type\":\"memory_unavailable\"}}"},
        {"GET", "/api/studio/projects", "", 200,
         "{\"available\":false,\"backend\":\"\",\"path\":\"\",\"count\":0,\"projects\":[]}"},
        {"POST", "/api/studio/projects", "", 400, kRagUnavailable},
        {"POST", "/api/studio/projects/update", "", 400, kRagUnavailable},
        {"POST", "/api/studio/projects/delete", "", 400, kRagUnavailable},
        {"POST", "/api/studio/projects/sync", "", 400, kRagUnavailable},
        {"GET", "/api/studio/rag/docs?project_id=p1", "", 200, "{\"available\":false,\"documents\":[]}"},
        {"POST", "/api/studio/rag/ingest", "", 400, kRagUnavailable},
        {"POST", "/api/studio/rag/delete", "", 400, kRagUnavailable},
        {"POST", "/api/studio/rag/query", "", 200, "{\"available\":false,\"hits\":[]}"},
    });
}

class StudioWithStores : public ::testing::Test {
protected:
    void SetUp() override {
        // The three items cover the score cases: absent, a plain 0.5, and NaN. JSON has no NaN, so
        // the third must come out as null just like the first.
        memory->items = {MemoryItem{"tea", {"a", ""}, std::nullopt, 3, 100, 0.75f},
                         MemoryItem{"milk", {}, 0.5f, 4, 101, 1.0f},
                         MemoryItem{"nan", {}, std::numeric_limits<float>::quiet_NaN(), 5, 102, 0.1f}};
        GatewayExtras extras;
        extras.rag = rag;
        extras.memory = memory;
        gw.start({}, std::move(extras));
    }
    // Declared before gw, so the fakes exist when SetUp runs and the gateway is destroyed first.
    // The test keeps its own reference to read what the routes passed.
    std::shared_ptr<FakeRag> rag = std::make_shared<FakeRag>();
    std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
    GatewayHarness gw;
};

TEST_F(StudioWithStores, MemoryRoutes) {
    // Importance is printed with two decimals and score with four, so 1.0 becomes 1.00 and 0.5
    // becomes 0.5000.
    const std::string items =
        "{\"id\":3,\"content\":\"tea\",\"importance\":0.75,\"score\":null,\"tags\":[\"a\",\"\"],\"created_at\":100},"
        "{\"id\":4,\"content\":\"milk\",\"importance\":1.00,\"score\":0.5000,\"tags\":[],\"created_at\":101},"
        "{\"id\":5,\"content\":\"nan\",\"importance\":0.10,\"score\":null,\"tags\":[],\"created_at\":102}";
    const std::string missing_content =
        "{\"error\":{\"message\":\"missing non-empty `content`\",\"type\":\"invalid_request_error\"}}";
    const std::string missing_id =
        "{\"error\":{\"message\":\"missing integer field `id`\",\"type\":\"invalid_request_error\"}}";
    // For deletion, a fractional id is cut to its integer part, so 7.8 deletes 7. Strings, null,
    // negative numbers and a body that is not an object count as a missing id. An id the store
    // does not know is still a 200, with deleted false.
    run_table(gw, {
        {"GET", "/api/studio/memory", "", 200,
         "{\"available\":true,\"backend\":\"Fake memory\",\"path\":\"/tmp/memory.db\",\"count\":3,\"memories\":[" +
             items + "]}"},
        {"POST", "/api/studio/memory", "{\"content\":\"   \"}", 400, missing_content},
        {"POST", "/api/studio/memory", "[1]", 400, missing_content},
        {"POST", "/api/studio/memory", "{\"content\":7}", 400, missing_content},
        {"POST", "/api/studio/memory/recall", "{\"limit\":-3}", 200, "{\"available\":true,\"results\":[" + items + "]}"},
        {"POST", "/api/studio/memory/delete", "{\"id\":7}", 200, "{\"ok\":true,\"deleted\":true}"},
        {"POST", "/api/studio/memory/delete", "{\"id\":7.8}", 200, "{\"ok\":true,\"deleted\":true}"},
        {"POST", "/api/studio/memory/delete", "{\"id\":8}", 200, "{\"ok\":true,\"deleted\":false}"},
        {"POST", "/api/studio/memory/delete", "{\"id\":\"7\"}", 400, missing_id},
        {"POST", "/api/studio/memory/delete", "{\"id\":-1}", 400, missing_id},
        {"POST", "/api/studio/memory/delete", "{\"id\":null}", 400, missing_id},
        {"POST", "/api/studio/memory/delete", "[7]", 400, missing_id},
        {"POST", "/api/studio/memory/delete", "{\"id\":99}", 500,
         "{\"error\":{\"message\":\"HTTP server error: disk full\",\"type\":\"memory_error\"}}"},
    });
    // The recall row sent a limit of -3, which falls back to the default of 5.
    EXPECT_EQ(memory->last_limit, 5u);
    // Covers the lenient side of the route: the content is trimmed, an importance that is not a
    // number becomes 0.75, and tags that are not strings are dropped.
    auto stored = gw.post("/api/studio/memory",
                          "{\"content\":\"  tea  \",\"importance\":\"high\",\"tags\":[\"a\",1,null,\"b\"]}");
    EXPECT_EQ(stored.body, "{\"ok\":true,\"id\":42}");
    EXPECT_EQ(memory->last_content, "tea");
    EXPECT_EQ(memory->last_importance, 0.75f);
    EXPECT_EQ(memory->last_tags, (std::vector<std::string>{"a", "b"}));

    // What no memory can hold is the client's mistake, named by its field; the store is not
    // called. Values right at a limit pass.
    auto refusal = [](std::string_view message) {
        // Doubled braces are literal braces in fmt; the single pair takes the message.
        return fmt::format("{{\"error\":{{\"message\":\"{}\",\"type\":\"invalid_request_error\"}}}}", message);
    };
    std::string many_tags;
    // Builds t0 to t256, which is 257 tags, one more than allowed.
    for (int i = 0; i < 257; ++i) many_tags += fmt::format("{}\"t{}\"", i == 0 ? "" : ",", i);
    // Emptied here so that the check after the table can tell whether a refused request reached
    // the store.
    memory->last_content.clear();
    run_table(gw, {
        {"POST", "/api/studio/memory", "{\"content\":\"" + std::string(1'048'577, 'a') + "\"}", 400,
         refusal("`content` exceeds 1048576 bytes")},
        {"POST", "/api/studio/memory", "{\"content\":\"x\",\"tags\":[\"a\",1,\"\"]}", 400, refusal("`tags` entry 2 is empty")},
        {"POST", "/api/studio/memory", "{\"content\":\"x\",\"tags\":[\"a\\u0000b\"]}", 400,
         refusal("`tags` entry 0 contains a control character")},
        {"POST", "/api/studio/memory", "{\"content\":\"x\",\"tags\":[\"ok\",\"new\\nline.md\"]}", 400,
         refusal("`tags` entry 1 contains a control character")},
        {"POST", "/api/studio/memory", "{\"content\":\"x\",\"tags\":[\"\\u0085\"]}", 400,
         refusal("`tags` entry 0 contains a control character")},
        {"POST", "/api/studio/memory", "{\"content\":\"x\",\"tags\":[\"" + std::string(257, 't') + "\"]}", 400,
         refusal("`tags` entry 0 exceeds 256 bytes")},
        {"POST", "/api/studio/memory", "{\"content\":\"x\",\"tags\":[" + many_tags + "]}", 400,
         refusal("`tags` holds more than 256 tags")},
    });
    EXPECT_EQ(memory->last_content, "");
    stored = gw.post("/api/studio/memory", "{\"content\":\" " + std::string(1'048'576, 'a') + " \",\"tags\":[\"" +
                                               std::string(256, 't') + "\",\"caf\u00e9 \\t?\"]}");
    EXPECT_EQ(stored.status, 400) << "a tab is a control character";
    // Content and first tag sit exactly at their limits. The content is measured after trimming:
    // with its two spaces it is 1,048,578 bytes long, yet it passes as 1,048,576. The accented
    // letter is not a control character.
    stored = gw.post("/api/studio/memory", "{\"content\":\" " + std::string(1'048'576, 'a') + " \",\"tags\":[\"" +
                                               std::string(256, 't') + "\",\"caf\u00e9\"]}");
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(memory->last_content.size(), 1'048'576u);
    (void)gw.post("/api/studio/memory", "{\"content\":\"x\",\"importance\":5}");
    // Importance is passed on as given, without being clamped to 1.
    EXPECT_EQ(memory->last_importance, 5.0f);
    (void)gw.post("/api/studio/memory/recall", "{\"query\":42,\"limit\":0}");
    // A query that is not a string becomes an empty one, and a limit of 0 is kept, not replaced by
    // the default.
    EXPECT_EQ(memory->last_content, "");
    EXPECT_EQ(memory->last_limit, 0u);
    auto bad = gw.post("/api/studio/memory", "{} x");
    // Text after a complete JSON value makes the whole body invalid.
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("JSON parse error: "), std::string::npos) << bad.body;
}

TEST_F(StudioWithStores, ProjectRoutesAndUpdateKeepsOmittedFields) {
    const std::string p1 =
        "{\"id\":\"p1\",\"name\":\"Docs\",\"description\":\"d\",\"system_prompt\":\"s\",\"folder_path\":\"/data\","
        "\"doc_count\":0,\"chunk_count\":0,\"total_bytes\":0,\"created_at\":0,\"updated_at\":0}";
    const std::string missing_id =
        "{\"error\":{\"message\":\"missing string field `id`\",\"type\":\"invalid_request_error\"}}";
    // The rows build on each other: the first creates p1, the refused second one adds nothing, and
    // the listing therefore counts one. Where two id fields are accepted, an empty string in the
    // preferred one is an error, but a value of another type, such as 3, or an absent field lets
    // the other be used. Delete prefers id, whereas sync prefers project_id.
    run_table(gw, {
        {"POST", "/api/studio/projects",
         "{\"name\":\"Docs\",\"description\":\"d\",\"system_prompt\":\"s\",\"folder_path\":\"/data\"}", 200,
         "{\"ok\":true,\"project\":" + p1 + "}"},
        {"POST", "/api/studio/projects", "[]", 400,
         "{\"error\":{\"message\":\"HTTP server error: project name cannot be empty\",\"type\":\"rag_error\"}}"},
        {"GET", "/api/studio/projects", "", 200,
         "{\"available\":true,\"backend\":\"Fake RAG\",\"path\":\"/tmp/fake.json\",\"count\":1,\"projects\":[" + p1 +
             "]}"},
        // Only the name changes; the rest keeps its stored value.
        {"POST", "/api/studio/projects/update", "{\"id\":\"p1\",\"name\":\"New\"}", 200,
         "{\"ok\":true,\"project\":" + std::string(p1).replace(p1.find("Docs"), 4, "New") + "}"},
        {"POST", "/api/studio/projects/update", "{\"id\":\"p1\",\"description\":\"\",\"folder_path\":null}", 200,
         "{\"ok\":true,\"project\":{\"id\":\"p1\",\"name\":\"New\",\"description\":\"\",\"system_prompt\":\"s\","
         "\"folder_path\":null,\"doc_count\":0,\"chunk_count\":0,\"total_bytes\":0,\"created_at\":0,\"updated_at\":0}}"},
        {"POST", "/api/studio/projects/update", "[]", 400, missing_id},
        {"POST", "/api/studio/projects/update", "{\"id\":\"\"}", 400, missing_id},
        {"POST", "/api/studio/projects/update", "{\"id\":\"zz\"}", 400,
         "{\"error\":{\"message\":\"HTTP server error: project not found\",\"type\":\"rag_error\"}}"},
        {"POST", "/api/studio/projects/delete", "{\"id\":\"\",\"project_id\":\"p1\"}", 400, missing_id},
        {"POST", "/api/studio/projects/delete", "{\"id\":3,\"project_id\":\"p1\"}", 200, "{\"ok\":true,\"deleted\":true}"},
        {"POST", "/api/studio/projects/delete", "{\"id\":\"p9\"}", 200, "{\"ok\":true,\"deleted\":false}"},
        {"POST", "/api/studio/projects/sync", "{\"project_id\":\"\",\"id\":\"p1\"}", 400,
         "{\"error\":{\"message\":\"missing string field `project_id`\",\"type\":\"invalid_request_error\"}}"},
        {"POST", "/api/studio/projects/sync", "{\"id\":\"p1\"}", 200,
         "{\"ok\":true,\"project_id\":\"p1\",\"folder_path\":\"/data/p1\",\"scanned_files\":4,\"ingested_files\":2,"
         "\"skipped_unchanged\":1,\"removed_missing\":0,\"skipped_unsupported\":1,\"errors\":[\"a.md: Permission "
         "denied\"]}"},
    });
    // A failed listing is a 500, unlike the 400 that the store's refusals to create or update get
    // above.
    rag->fail = true;
    auto failed = gw.get("/api/studio/projects");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{\"error\":{\"message\":\"HTTP server error: store down\",\"type\":\"rag_error\"}}");
}

TEST_F(StudioWithStores, DocumentRoutes) {
    const std::string doc =
        "{\"id\":\"d1\",\"project_id\":\"p1\",\"filename\":\"a.md\",\"rel_path\":\"docs/a.md\",\"source_path\":null,"
        "\"size_bytes\":5,\"content_hash\":\"" +
        std::string(64, 'a') + "\",\"chunk_count\":1,\"char_count\":5,\"created_at\":10,\"updated_at\":11}";
    const std::string missing_param =
        "{\"error\":{\"message\":\"missing query param `project_id`\",\"type\":\"invalid_request_error\"}}";
    // In the query string %31 decodes to 1, + to a space, and the malformed %zz stays as it is,
    // giving "p1 %zz". A parameter with an empty value or without = counts as missing. The
    // pdf_base64 value "=" decodes to zero bytes, which the fake then rejects as a PDF without
    // text.
    run_table(gw, {
        {"GET", "/api/studio/rag/docs?x=1&project_id=p%31+%zz", "", 200,
         "{\"available\":true,\"project_id\":\"p1 %zz\",\"count\":1,\"documents\":[" + doc + "]}"},
        {"GET", "/api/studio/rag/docs", "", 400, missing_param},
        {"GET", "/api/studio/rag/docs?project_id=", "", 400, missing_param},
        {"GET", "/api/studio/rag/docs?projectid=1&project_id", "", 400, missing_param},
        {"POST", "/api/studio/rag/delete", "{\"project_id\":\"p1\",\"doc_id\":\"\",\"id\":\"d1\"}", 400,
         "{\"error\":{\"message\":\"missing `project_id` or `doc_id`\",\"type\":\"invalid_request_error\"}}"},
        {"POST", "/api/studio/rag/delete", "{\"project_id\":\"p1\",\"id\":\"d1\"}", 200, "{\"ok\":true,\"deleted\":true}"},
        {"POST", "/api/studio/rag/ingest", "{\"project_id\":\"\"}", 400,
         "{\"error\":{\"message\":\"missing string field `project_id`\",\"type\":\"invalid_request_error\"}}"},
        {"POST", "/api/studio/rag/ingest", "{\"project_id\":\"p1\",\"pdf_base64\":\"QU*J\"}", 400,
         "{\"error\":{\"message\":\"invalid base64 character\",\"type\":\"invalid_request_error\"}}"},
        {"POST", "/api/studio/rag/ingest", "{\"project_id\":\"p1\",\"pdf_base64\":\"=\"}", 400,
         "{\"error\":{\"message\":\"HTTP server error: PDF contains no selectable text layer\",\"type\":\"rag_error\"}}"},
    });
    // The delete row without doc_id fell back to id. The ingest rows after it do not touch
    // last_id.
    EXPECT_EQ(rag->last_id, "d1");
    auto ingested = gw.post("/api/studio/rag/ingest",
                            "{\"project_id\":\"p1\",\"pdf_base64\":\" SGVs\\nbG8h=ignored\",\"content\":\"not used\"}");
    EXPECT_EQ(ingested.status, 200);
    // SGVs gives "Hel" and bG8h gives "lo!". The space and the newline are skipped, decoding ends
    // at the =, and the PDF takes precedence over the content field.
    EXPECT_EQ(rag->last_text, "pdf:Hello!");
    auto plain = gw.post("/api/studio/rag/ingest", "{\"project_id\":\"p1\",\"content\":\"same\"}");
    // The first 41 characters reach just past the document key, so the flag is pinned without
    // spelling out the whole document.
    EXPECT_EQ(plain.body.substr(0, 41), "{\"ok\":true,\"deduplicated\":true,\"document\"");
    EXPECT_NE(plain.body.find("\"filename\":\"note.md\",\"rel_path\":\"note.md\""), std::string::npos) << plain.body;
}

// Builds a hit with fixed content. The weak retrieval tests rely on those words: harga and rumah
// are in it, kereta and murah are not.
RetrievalHit hit(std::string doc, uint64_t index, float score, float lexical) {
    RetrievalHit h;
    h.doc_id = std::move(doc);
    h.chunk_index = index;
    h.score = score;
    h.lexical_score = lexical;
    h.content = "harga rumah shah alam";
    return h;
}

TEST_F(StudioWithStores, QueryWithoutRewrite) {
    // A project the store does not hold is named in a 404, never answered with no hits.
    rag->hits = {hit("d1", 0, 0.5f, 13.0f)};
    auto unknown = gw.post("/api/studio/rag/query", "{\"project_id\":\"p1\",\"query\":\"harga\"}");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "{\"error\":{\"message\":\"project not found: p1\",\"type\":\"rag_error\"}}");
    rag->projects.push_back(ProjectRecord{"p1", "Homes", "", ""});
    // A limit of 1e300 is out of range and becomes 5, and the 3 among doc_ids is dropped. The
    // rewrite is asked for but not needed: the hit contains the keyword and its lexical score of
    // 13 is not below 12.
    auto r = gw.post("/api/studio/rag/query",
                     "{\"project_id\":\"p1\",\"query\":\" harga \",\"limit\":1e300,\"smart_rewrite\":true,"
                     "\"doc_ids\":[\"d1\",3,\"d2\"]}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"available\":true,\"project_id\":\"p1\",\"rewritten_query\":null,\"rewrite_ms\":0,\"count\":1,\"hits\":["
              "{\"doc_id\":\"d1\",\"project_id\":\"\",\"filename\":\"\",\"rel_path\":\"\",\"section_title\":\"\","
              "\"chunk_index\":0,\"content\":\"harga rumah shah alam\",\"score\":0.5000,\"lexical_score\":13.0000,"
              "\"semantic_score\":0.0000}]}");
    // The query reaches the store with its spaces, unlike memory content, which is trimmed.
    EXPECT_EQ(rag->last_query, " harga ");
    EXPECT_EQ(rag->last_limit, 5u);
    EXPECT_EQ(rag->last_doc_ids, (std::vector<std::string>{"d1", "d2"}));
    // A weak result with no model loaded keeps the first hits.
    rag->hits = {hit("d1", 0, 0.5f, 2.0f)};
    auto weak = gw.post("/api/studio/rag/query", "{\"project_id\":\"p1\",\"query\":\"harga\",\"smart_rewrite\":true}");
    EXPECT_NE(weak.body.find("\"rewritten_query\":null"), std::string::npos) << weak.body;
    EXPECT_NE(weak.body.find("\"count\":1"), std::string::npos);
}

TEST(StudioJson, LimitConversion) {
    auto limit = [](const char* json) {
        auto v = parse_json(json);
        EXPECT_TRUE(v.has_value()) << json;
        return rag_limit_from_json(&*v);
    };
    // Numbers are cut toward zero, so 3.9 gives 3 and the tiny 1e-320 gives 0. Negative values,
    // other types and a null pointer give the default of 5.
    EXPECT_EQ(limit("3.9"), 3u);
    EXPECT_EQ(limit("-0"), 0u);
    EXPECT_EQ(limit("1e-320"), 0u);
    EXPECT_EQ(limit("-1"), 5u);
    EXPECT_EQ(limit("\"10\""), 5u);
    // 2^64 is what UINT64_MAX rounds to as a double, so it still counts as in range and yields
    // UINT64_MAX. 1e20 is larger and gets the default.
    EXPECT_EQ(limit("18446744073709551616"), UINT64_MAX);
    EXPECT_EQ(limit("1e20"), 5u);
    EXPECT_EQ(rag_limit_from_json(nullptr), 5u);
}

TEST(StudioJson, Base64) {
    using B = std::vector<uint8_t>;
    // Missing padding is accepted: seven characters carry 42 bits, which make five bytes, and the
    // two spare bits are dropped.
    EXPECT_EQ(decode_base64_lenient("SGVsbG8"), (B{'H', 'e', 'l', 'l', 'o'}));
    // The URL alphabet and the standard one may both be used: - and + stand for 62, _ and / for
    // 63.
    EXPECT_EQ(decode_base64_lenient("-_-_"), (B{0xfb, 0xff, 0xbf}));
    EXPECT_EQ(decode_base64_lenient("+/+/"), (B{0xfb, 0xff, 0xbf}));
    // One character holds six bits, too few for a byte, so the result is empty but not an error.
    EXPECT_EQ(decode_base64_lenient("Q"), B{});
    EXPECT_EQ(decode_base64_lenient("QQ==QQ"), B{'A'});
    EXPECT_FALSE(decode_base64_lenient("QQ.").has_value());
}

TEST(StudioJson, MergeOrderAndLimits) {
    // 12.0 against 11.99: the higher score leads; a hit found by both passes appears once.
    std::vector<RetrievalHit> second = {hit("a", 0, 11.99f, 1.0f), hit("b", 1, 12.0f, 1.0f)};
    // b 1 is in both lists; the copy with score 12 must survive, not the one with 3. A hit is
    // identified by document and chunk index, so a 0 and a 1 both stay.
    std::vector<RetrievalHit> first = {hit("b", 1, 3.0f, 0.0f), hit("c", 0, 50.0f, 0.0f), hit("a", 1, 1.0f, 2.0f)};
    auto merged = merge_retrieval_hits(second, first, 1000);
    ASSERT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged[0].doc_id, "b");
    EXPECT_EQ(merged[0].score, 12.0f);
    EXPECT_EQ(merged[1].doc_id, "a");
    EXPECT_EQ(merged[1].chunk_index, 0u);
    EXPECT_EQ(merged[2].doc_id, "a");
    EXPECT_EQ(merged[2].chunk_index, 1u);
    EXPECT_EQ(merged[3].doc_id, "c");  // no keyword: after every hit with one
    // The limit is held between 1 and 20: 0 still returns one hit, and 1000 returns 20 of the 30
    // below.
    EXPECT_EQ(merge_retrieval_hits(second, first, 0).size(), 1u);
    std::vector<RetrievalHit> many;
    for (uint64_t i = 0; i < 30; ++i) many.push_back(hit("m", i, static_cast<float>(i), 1.0f));
    EXPECT_EQ(merge_retrieval_hits(many, {}, 1000).size(), 20u);
    // NaN scores go last in their group, in their original order.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN compares false with everything, so a plain greater-than would not give the sort a
    // consistent order; these hits need a rule of their own.
    auto with_nan = merge_retrieval_hits({hit("n1", 0, nan, 1.0f), hit("x", 0, 1.0f, 1.0f), hit("n2", 0, nan, 1.0f),
                                          hit("y", 0, 2.0f, 1.0f)},
                                         {}, 10);
    std::vector<std::string> order;
    for (const auto& h : with_nan) order.push_back(h.doc_id);
    EXPECT_EQ(order, (std::vector<std::string>{"y", "x", "n1", "n2"}));
}

TEST(StudioJson, WeakRetrieval) {
    // No hits at all is always weak, whatever the query.
    EXPECT_TRUE(weak_retrieval("harga", {}));
    EXPECT_TRUE(weak_retrieval("a ?", {hit("d", 0, 1, 20)}));          // no keywords
    // Keywords match regardless of case.
    EXPECT_FALSE(weak_retrieval("Harga RUMAH", {hit("d", 0, 1, 12)}));  // full coverage, 12 not below 12
    EXPECT_TRUE(weak_retrieval("harga rumah", {hit("d", 0, 1, 11.99f)}));
    EXPECT_TRUE(weak_retrieval("harga kereta murah", {hit("d", 0, 1, 30)}));  // 1 of 3 keywords
    RetrievalHit named = hit("d", 0, 1, 30);
    named.filename = "Kereta.md";
    // The filename counts towards coverage too: harga and rumah come from the content and kereta
    // from Kereta.md, so all three keywords are found.
    EXPECT_FALSE(weak_retrieval("harga kereta rumah", {named}));
}

}  // namespace
}  // namespace halvoren
