// What a local client can make the gateway do with a file name or a connection: NUL bytes
// in path fields, files that are not regular, the bound address as Host, and connections
// from another user of the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "engine/runtime/gateway/router.h"
#include "engine/runtime/json/json_value.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"
#include "tests/support/fifo_reader_guard.h"
#include "tests/support/shared_models.h"

namespace halvoren {
namespace {

using testing::GatewayHarness;
using testing::HttpReply;
using testing::make_request;

std::string error_message_of(const HttpReply& r) {
    auto v = parse_json(r.body);
    if (!v) return "<not json: " + r.body + ">";
    const JsonValue* e = v->get("error");
    if (e != nullptr && e->as_string() != nullptr) return *e->as_string();
    const JsonValue* m = e != nullptr ? e->get("message") : nullptr;
    return m != nullptr && m->as_string() != nullptr ? *m->as_string() : "<no message: " + r.body + ">";
}

TEST(LocalSafety, NulBytesInPathFieldsAreRefusedNamingTheField) {
    testing::ModelsDirScope models;
    std::ofstream(models.file("nul.gguf")) << "GGUF";
    GatewayHarness gw;
    gw.start();
    struct Case {
        const char* method;
        const char* route;
        std::string body;
        const char* field;
    };
    const std::string cut = R"(nul.gguf\u0000.txt)";
    const Case cases[] = {
        {"POST", "/api/models/load", R"({"path":")" + models.file(cut) + "\"}", "path"},
        {"POST", "/api/models/load", R"({"path":"x.gguf","mmproj_path":")" + cut + "\"}", "mmproj_path"},
        {"POST", "/api/models/load", R"({"path":"x.gguf","draft_path":")" + cut + "\"}", "draft_path"},
        {"DELETE", "/api/delete", R"({"model":")" + cut + "\"}", "model"},
        {"DELETE", "/api/delete", R"({"name":")" + cut + "\"}", "name"},
        {"POST", "/api/models/offload", R"({"path":")" + cut + "\"}", "path"},
        {"POST", "/api/models/offload", R"({"filename":")" + cut + "\"}", "filename"},
        {"POST", "/api/models/download", R"({"url":"http://127.0.0.1:1/x","filename":"a\u0000.gguf"})", "filename"},
        {"POST", "/api/show", R"({"name":")" + cut + "\"}", "name"},
        {"POST", "/api/studio/projects", R"({"name":"p","folder_path":"/tmp\u0000/x"})", "folder_path"},
        {"POST", "/api/studio/projects/update", R"({"id":"p","folder_path":"/tmp\u0000"})", "folder_path"},
        {"POST", "/api/studio/rag/ingest", R"({"project_id":"p","filename":"a\u0000.md","content":"x"})", "filename"},
        {"POST", "/api/studio/rag/ingest", R"({"project_id":"p","rel_path":"a\u0000.md","content":"x"})", "rel_path"},
        {"POST", "/api/studio/rag/ingest", R"({"project_id":"p","source_path":"/a\u0000","content":"x"})",
         "source_path"},
    };
    for (const Case& c : cases) {
        const HttpReply r = gw.send(make_request(c.method, c.route, c.body));
        EXPECT_EQ(r.status, 400) << c.route << " " << c.body << "\n" << r.raw;
        EXPECT_EQ(error_message_of(r), fmt::format("`{}` holds a NUL byte; no path or file name may contain one", c.field))
            << c.route;
    }
    EXPECT_TRUE(std::filesystem::exists(models.file("nul.gguf")));
    // The same names without the NUL reach their routes as before.
    EXPECT_NE(gw.send(make_request("DELETE", "/api/delete", R"({"model":"nul.gguf.txt"})")).status, 400);
}

TEST(LocalSafety, FilesThatAreNotRegularAreRefusedAtOnce) {
    auto stories_src = testing::shared_model("stories260K.gguf");
    if (!stories_src) {
        if (testing::shared_required()) FAIL() << "shared model stories260K.gguf missing";
        GTEST_SKIP() << "shared models not found";
    }
    testing::ModelsDirScope models;
    const std::string stories = models.file("stories260K.gguf");
    std::filesystem::copy_file(*stories_src, stories);
    const std::string fifo = models.file("fifo.gguf");
    ASSERT_TRUE(testing::make_fifo(fifo));
    GatewayExtras extras;
    extras.loader = testing::small_loader(64);
    GatewayHarness gw;
    gw.start({}, std::move(extras));
    ASSERT_EQ(gw.load(stories).status, 200);

    struct Case {
        std::string path;
        std::string more;
        std::string named;
    };
    const Case cases[] = {
        {fifo, "", fifo},
        {"/dev/zero", "", "/dev/zero"},
        {stories, fmt::format("\"mmproj_path\":{}", json_quote(fifo)), fifo},
        {stories, fmt::format("\"draft_path\":{}", json_quote(fifo)), fifo},
    };
    for (const Case& c : cases) {
        HttpReply r;
        EXPECT_TRUE(testing::returns_without_a_writer(fifo, [&] { r = gw.load(c.path, c.more); })) << c.path << c.more;
        EXPECT_EQ(r.status, 400) << r.raw;
        EXPECT_EQ(error_message_of(r), c.named + " is not a regular file");
    }
    // The model that was loaded stays loaded.
    EXPECT_NE(gw.get("/api/status").body.find("\"loaded\":true"), std::string::npos);
    // The listings read every *.gguf of the folder: the FIFO among them holds none up.
    for (const char* listing : {"/api/tags", "/v1/models", "/api/models/local"}) {
        HttpReply r;
        EXPECT_TRUE(testing::returns_without_a_writer(fifo, [&] { r = gw.get(listing); })) << listing;
        EXPECT_EQ(r.status, 200) << listing;
    }
}




}  // namespace
}  // namespace halvoren
