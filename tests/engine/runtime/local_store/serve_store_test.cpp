// The store behind the built program's gateway, driven with Debian's curl on loopback: create,
// ingest (text and pdf_base64), sync, query, delete, and projects surviving a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/runtime/json/json_value.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "tests/engine/runtime/local_store/store_test_support.h"
#include "tests/support/base64.h"
#include "tests/support/required_tools.h"

namespace halvoren {
namespace {

// Asks the system for an unused loopback port by binding to port 0, and gives 0 if that fails; the
// listener ends with the function, which frees the port for the gateway. The fixture below starts
// the program on that port with a temporary home folder, waits until it answers, and sends
// requests by running curl. Replies come back as parsed JSON, and small helpers turn absent fields
// into values that the checks do not expect. The test stops and starts the program once, keeping
// the home folder, so what the second run shows must come from the saved file.
uint16_t free_port() {
    auto l = platform::TcpListener::bind("127.0.0.1", 0);
    return l ? l->port() : 0;
}

class ServedStore : public ::testing::Test {
protected:
    // HOME points into the temporary folder, and USERPROFILE and HALVOREN_API_KEY are removed, so
    // the settings of the person running the tests do not reach the program. ASSERT and FAIL leave
    // only this function, so callers need ASSERT_NO_FATAL_FAILURE to stop as well.
    void start() {
        auto child = platform::ChildProcess::spawn(
            {"env", "-u", "USERPROFILE", "-u", "HALVOREN_API_KEY", "HOME=" + home.path(),
             "HALVOREN_MODELS_DIR=" + home.file("models"), HALVOREN_CLI_BINARY, "serve", "--port", std::to_string(port)},
            {.stdout_mode = platform::StdioMode::Null, .stderr_mode = platform::StdioMode::Null});
        ASSERT_TRUE(child.has_value());
        server = std::move(*child);
        // Up to 200 tries with pauses of 25 ms give about 5 seconds of waiting, plus the time curl
        // takes. Until the port is open curl prints nothing, so the search for "ok" fails and the
        // loop goes on.
        for (int i = 0; i < 200; ++i) {
            if (curl("GET", "/health", "").find("ok") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "the gateway did not come up";
    }
    void stop() {
        // Waiting after the signal matters: the process must be gone before its file is read or a
        // second one starts on the same home folder.
        server.terminate();
        (void)server.wait();
    }
    // The limit of 20 seconds for curl is below the 30 seconds for the process, so a slow request
    // is ended by curl itself. If curl cannot be run, the result is an empty string, which callers
    // treat as no answer.
    std::string curl(const std::string& method, const std::string& path, const std::string& body) {
        std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "-X", method,
                                         "http://127.0.0.1:" + std::to_string(port) + path};
        if (!body.empty()) {
            argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        }
        auto out = platform::run_process(argv, {std::chrono::milliseconds(30000)});
        return out ? out->stdout_text : std::string();
    }
    // A Null body sends no body at all. A reply that is not JSON records a failure with the raw
    // text and gives Null, so the test can go on. The HTTP status is not looked at.
    JsonValue call(const std::string& method, const std::string& path, const JsonValue& body = JsonValue()) {
        const std::string reply = curl(method, path, body.kind() == JsonValue::Kind::Null ? "" : body.to_json());
        auto parsed = parse_json(reply);
        EXPECT_TRUE(parsed.has_value()) << path << ": " << reply;
        return parsed ? *parsed : JsonValue();
    }
    // Follows the keys down through nested objects. Once a key is absent the pointer stays null,
    // and the result is a marker that no check expects.
    static std::string text(const JsonValue& v, std::initializer_list<std::string_view> keys) {
        const JsonValue* at = &v;
        for (std::string_view k : keys) {
            at = at ? at->get(k) : nullptr;
        }
        return at && at->as_string() ? *at->as_string() : std::string("<missing>");
    }
    // The first element of the array under `key`; null when there is none.
    static JsonValue first_of(const JsonValue& v, std::string_view key) {
        const JsonValue* list = v.get(key);
        if (list && list->as_array()) {
            // Returns a copy in the first round; an empty array falls through to the Null below.
            for (const JsonValue& e : *list->as_array()) return e;
        }
        return JsonValue();
    }
    static double number(const JsonValue& v, std::string_view key) {
        const JsonValue* n = v.get(key);
        // The counts compared in the test are not negative, so -1 for an absent field cannot match
        // one.
        return n && n->as_number() ? *n->as_number() : -1;
    }

    // The home folder holds the program's data, the tree is the folder that the project syncs.
    // Members are destroyed in reverse order, so the server object goes before the folders it
    // used.
    testing::TempDir home, tree;
    uint16_t port = free_port();
    platform::ChildProcess server;
};

TEST_F(ServedStore, ProjectLifecycleOverHttp) {
    HALVOREN_REQUIRE_TOOL("curl");
    testing::write_file(tree.file("guide.md"), "# Guide\nThe lighthouse keeper logs every passing ship.\n");
    testing::write_file(tree.file("old.md"), testing::prose("a file removed before the second sync"));
    ASSERT_NO_FATAL_FAILURE(start());

    JsonValue::Object create;
    create["name"] = "  Harbour ";
    create["folder_path"] = tree.path();
    JsonValue created = call("POST", "/api/studio/projects", create);
    const std::string id = text(created, {"project", "id"});
    ASSERT_TRUE(id.starts_with("proj_")) << created.to_json();
    EXPECT_EQ(text(created, {"project", "name"}), "Harbour");

    JsonValue::Object note;
    note["project_id"] = id;
    note["filename"] = "tides.md";
    note["content"] = "Tide tables for the harbour: high water at dawn, low water at noon.";
    JsonValue ingested = call("POST", "/api/studio/rag/ingest", note);
    // A field that is not a boolean is read as true, so it fails the comparison with false.
    EXPECT_EQ(ingested.get("deduplicated")->as_bool() ? *ingested.get("deduplicated")->as_bool() : true, false)
        << ingested.to_json();
    const std::string tides_id = text(ingested, {"document", "id"});

    const std::string pdf = "%PDF-1.4\n1 0 obj\n<< /Length 60 >>\nstream\nBT /F1 12 Tf (Cargo manifest lists forty crates of tea.) Tj ET\nendstream\nendobj\n%%EOF\n";
    JsonValue::Object upload;
    upload["project_id"] = id;
    upload["filename"] = "manifest.pdf";
    upload["pdf_base64"] = testing::base64(std::vector<uint8_t>(pdf.begin(), pdf.end()));
    JsonValue from_pdf = call("POST", "/api/studio/rag/ingest", upload);
    // The upload names no rel_path, so the reply shows the filename taking its place.
    EXPECT_EQ(text(from_pdf, {"document", "rel_path"}), "manifest.pdf") << from_pdf.to_json();

    JsonValue::Object sync;
    sync["project_id"] = id;
    JsonValue synced = call("POST", "/api/studio/projects/sync", sync);
    // The two files are guide.md and old.md; the ingested note and PDF are not in the folder.
    EXPECT_EQ(number(synced, "ingested_files"), 2) << synced.to_json();
    std::filesystem::remove(tree.file("old.md"));
    synced = call("POST", "/api/studio/projects/sync", sync);
    EXPECT_EQ(number(synced, "skipped_unchanged"), 1) << synced.to_json();
    // The count is 1 and not 3: tides.md and manifest.pdf are not in the folder either, but they
    // were uploaded and the sync leaves them alone.
    EXPECT_EQ(number(synced, "removed_missing"), 1);

    JsonValue::Object query;
    query["project_id"] = id;
    query["query"] = "crates of tea";
    JsonValue found = call("POST", "/api/studio/rag/query", query);
    // This points into found, so it must not be used after found is assigned again below.
    const JsonValue* hits = found.get("hits");
    ASSERT_TRUE(hits && hits->as_array() && !hits->as_array()->empty()) << found.to_json();
    EXPECT_EQ(text(first_of(found, "hits"), {"filename"}), "manifest.pdf");
    query["query"] = "lighthouse keeper";
    found = call("POST", "/api/studio/rag/query", query);
    EXPECT_EQ(text(first_of(found, "hits"), {"rel_path"}), "guide.md") << found.to_json();

    JsonValue::Object remove;
    remove["project_id"] = id;
    remove["doc_id"] = tides_id;
    JsonValue removed = call("POST", "/api/studio/rag/delete", remove);
    EXPECT_TRUE(removed.get("deleted") && *removed.get("deleted")->as_bool()) << removed.to_json();
    JsonValue docs = call("GET", "/api/studio/rag/docs?project_id=" + id);
    // Four documents were stored: the note, the PDF, guide.md and old.md. The sync removed old.md
    // and this deletion the note, which leaves 2.
    EXPECT_EQ(number(docs, "count"), 2) << docs.to_json();

    // A restart reads the same file back.
    stop();
    // The second run gets a newly chosen port but the same home folder, where it finds the saved
    // store.
    port = free_port();
    ASSERT_NO_FATAL_FAILURE(start());
    JsonValue projects = call("GET", "/api/studio/projects");
    EXPECT_EQ(text(projects, {"path"}), home.path() + "/.halvoren/studio_projects.json");
    ASSERT_EQ(number(projects, "count"), 1) << projects.to_json();
    EXPECT_EQ(text(first_of(projects, "projects"), {"id"}), id);
    EXPECT_EQ(number(first_of(projects, "projects"), "doc_count"), 2);
    JsonValue::Object del;
    del["id"] = id;
    JsonValue deleted = call("POST", "/api/studio/projects/delete", del);
    EXPECT_TRUE(deleted.get("deleted") && *deleted.get("deleted")->as_bool()) << deleted.to_json();
    stop();
    // Read after the program has ended, so no write is still under way. Deleting the project took
    // its two documents and their chunks along, which leaves three empty lists.
    EXPECT_EQ(testing::read_file(home.file(".halvoren/studio_projects.json")), R"({"projects":[],"documents":[],"chunks":[]})");
}

}  // namespace
}  // namespace halvoren
