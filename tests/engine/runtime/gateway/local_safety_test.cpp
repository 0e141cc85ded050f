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
