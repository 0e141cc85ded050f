/*
 * Serves the studio's memory and project stores through a real gateway and gives tests the means
 * to call it, read its replies and prepare files or damaged rows. A reply goes from the raw
 * exchange through the JSON parser into a RouteReply, which the JSON readers take apart without
 * failing on a missing member. The fixture shares its store pointers with the gateway, so a test
 * can reach the same store directly or through a route. Setup runs environment, stores, gateway;
 * teardown runs the reverse.
 */
#include "tests/apps/halvoren_studio/store_harness.h"

#include <filesystem>
#include <fstream>

#include "platform/process.h"

#include "engine/runtime/json/json_value.h"
#include "pelmora/btree/btree.h"
#include "pelmora/memory/memory_entry.h"

namespace halvoren::testing {

RouteReply call_route(uint16_t port, std::string_view method, std::string_view target, std::string_view body,
                      std::string_view headers) {
    HttpReply raw = testing::exchange(port, make_request(method, target, body, headers));
    RouteReply r;
    r.status = raw.status;
    r.body = raw.body;
    // A body that does not parse leaves `json` at its default; the text is still in `body` for a
    // failure message.
    if (auto parsed = parse_json(raw.body)) r.json = std::move(*parsed);
    return r;
}

std::string json_text(const JsonValue& v, std::string_view key) {
    const JsonValue* m = v.as_object() ? v.get(key) : nullptr;
    const std::string* s = m ? m->as_string() : nullptr;
    return s ? *s : std::string();
}

double json_number(const JsonValue& v, std::string_view key) {
    const JsonValue* m = v.as_object() ? v.get(key) : nullptr;
    const double* d = m ? m->as_number() : nullptr;
    return d ? *d : 0.0;
}

bool json_bool(const JsonValue& v, std::string_view key) {
    const JsonValue* m = v.as_object() ? v.get(key) : nullptr;
    const bool* b = m ? m->as_bool() : nullptr;
    // A member of another type, such as the string "true", reads as false just like a missing one.
    return b && *b;
}

std::string json_string(std::string_view text) { return json_quote(text); }

std::string read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text_file(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A PDF made with groff and ghostscript from plain paragraphs, one page each.
void make_pdf(const std::string& path, const std::vector<std::string>& pages) {
    const std::string roff = path + ".roff";
    std::string text;
    for (size_t i = 0; i < pages.size(); ++i) {
        // The page break goes before each text but the first, so "a" and "b" become a, .bp, b,
        // with no blank page in front.
        if (i) text += ".bp\n";
        text += pages[i] + "\n";
    }
    write_text_file(roff, text);
    platform::RunOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto ps = platform::run_process({"groff", "-Tps", roff}, options);
    // ASSERT leaves only make_pdf; the calling test runs on unless it checks for a fatal failure.
    ASSERT_TRUE(ps && ps->status.success()) << "groff failed";
    write_text_file(path + ".ps", ps->stdout_text);
    auto pdf = platform::run_process({"ps2pdf", path + ".ps", path}, options);
    ASSERT_TRUE(pdf && pdf->status.success()) << "ps2pdf failed";
    std::filesystem::remove(roff);
    std::filesystem::remove(path + ".ps");
}

void damage_memory_row(const std::string& path, uint64_t id, const std::function<void(std::vector<uint8_t>&)>& edit) {
    auto db = pelmora::Database::open(path);
    ASSERT_TRUE(db) << db.error().message();
    db->with_locked_state([&](pelmora::EngineState& s, pelmora::Pager& p) {
        const pelmora::TableDef* table = s.catalog.get_table(pelmora::kMemoryTable);
        ASSERT_NE(table, nullptr);
        auto row = pelmora::btree_get(p, table->root_page, id);
        ASSERT_TRUE(row && *row) << "no memory row " << id;
        // The edit works on its own copy and may change the length too, since the whole payload is
        // inserted again under the same id.
        std::vector<uint8_t> payload((*row)->begin(), (*row)->end());
        edit(payload);
        ASSERT_TRUE(p.begin_transaction());
        ASSERT_TRUE(pelmora::btree_insert(p, table->root_page, id, payload));
        ASSERT_TRUE(p.commit());
    });
}

void StoreRoutes::SetUp() {
    // The base must point HOME at the private folder before any store opens.
    StudioFixture::SetUp();
    open_stores();
}

void StoreRoutes::TearDown() {
    close_stores();
    StudioFixture::TearDown();
}

void StoreRoutes::open_stores(pelmora::PagerOptions project_options) {
    close_stores();
    auto m = StudioMemoryStore::open();
    ASSERT_TRUE(m) << m.error().message();
    auto p = StudioProjectStore::open(std::move(project_options));
    ASSERT_TRUE(p) << p.error().message();
    // The members are set only once both opens succeeded, so a failed one leaves them null and
    // close_stores has nothing to close.
    memory = *m;
    projects = *p;
    GatewayExtras extras;
    extras.memory = memory;
    extras.rag = projects;
    gateway = std::make_unique<GatewayHarness>();
    gateway->start({}, std::move(extras));
}

void StoreRoutes::close_stores() {
    // The gateway holds both stores and could still be serving a request, so it stops first. The
    // null checks allow a second call, as when a test closes the stores and TearDown follows.
    if (gateway) gateway->stop();
    gateway.reset();
    if (memory) memory->close();
    if (projects) projects->close();
    memory.reset();
    projects.reset();
}

std::string StoreRoutes::make_project(std::string_view name, std::string_view folder) {
    std::string body = "{\"name\":" + json_string(name) + ",\"description\":\"d\",\"system_prompt\":\"s\"";
    if (!folder.empty()) body += ",\"folder_path\":" + json_string(folder);
    body += "}";
    RouteReply r = post("/api/studio/projects", body);
    // EXPECT because ASSERT cannot be used in a function that returns a value; a reply without a
    // project gives an empty id.
    EXPECT_EQ(r.status, 200) << r.body;
    const JsonValue* project = r.json.as_object() ? r.json.get("project") : nullptr;
    return project ? json_text(*project, "id") : std::string();
}

}  // namespace halvoren::testing
