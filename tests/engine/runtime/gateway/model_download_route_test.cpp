/*
 * Drives the model download route end to end: requests go in through a running gateway, and the
 * outcome is read from the gateway's own download state and from files in the models folder. A
 * LoopbackServer supplies the files that curl fetches. A 200 reply can arrive while the transfer
 * is still running, so the tests call wait_done before they look at a final status. They cover
 * refused requests, a finished download, a cancelled one and one that ends in an HTTP error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "engine/runtime/gateway/model_download_route.h"
#include "engine/runtime/gateway/server_state.h"
#include "platform/file.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"
#include "tests/support/loopback_file_server.h"
#include "tests/support/required_tools.h"

namespace halvoren {
namespace {

using namespace std::chrono_literals;
using testing::GatewayHarness;
using testing::LoopbackServer;
using testing::ModelsDirScope;

class DownloadRoute : public ::testing::Test {
protected:
    void SetUp() override { gw.start(); }

    // Polls the status object until the download is no longer active.
    std::string wait_done() {
        // Gives up after 300 polls of 20 ms, about 6 s, and then returns the last status even if
        // it is still active, so callers must check the text. An idle state also counts as done,
        // so call this after the start request has been answered.
        std::string status;
        for (int i = 0; i < 300; ++i) {
            status = download_json();
            if (status.find("\"active\":false") != std::string::npos) return status;
            std::this_thread::sleep_for(20ms);
        }
        return status;
    }
    std::string download_json() { return render_download_status(gw.state().downloads); }

    // Members are destroyed in reverse order, so the gateway goes away before the models folder
    // scope it was started under.
    ModelsDirScope models;
    GatewayHarness gw;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(DownloadRoute, RefusedRequests) {
    const std::string shape =
        "{\"error\":{\"message\":\"provide either catalog `id` or (`url` and `filename`)\",\"type\":"
        "\"invalid_request_error\"}}";
    const std::string scheme =
        "{\"error\":{\"message\":\"url must start with http:// or https://\",\"type\":\"invalid_request_error\"}}";
    const std::string gguf = "{\"error\":{\"message\":\"filename must end with .gguf\",\"type\":\"download_conflict\"}}";
    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    const Case cases[] = {
        {"{\"id\":\"nope\"}", 404,
         "{\"error\":{\"message\":\"unknown catalog model id\",\"type\":\"invalid_request_error\"}}"},
        {"{}", 400, shape},
        {"[]", 400, shape},
        {"{\"id\":\"\"}", 400, shape},
        {"{\"url\":\"\",\"filename\":\"m.gguf\"}", 400, scheme},
        {"{\"url\":\"file:///etc/passwd\",\"filename\":\"m.gguf\"}", 400, scheme},
        {"{\"url\":\"-K/etc/passwd\",\"filename\":\"m.gguf\"}", 400, scheme},
        {"{\"url\":\"http://127.0.0.1:9/x\",\"filename\":\"model.bin\"}", 409, gguf},
        {"{\"url\":\"http://127.0.0.1:9/x\",\"filename\":\"model.GGUF\"}", 409, gguf},
        {"{\"url\":\"http://127.0.0.1:9/x\",\"filename\":\"a/..\"}", 409, gguf},
        {"{\"url\":\"http://127.0.0.1:9/x\",\"filename\":\"bad\\u0001name.gguf\"}", 409,
         "{\"error\":{\"message\":\"invalid filename\",\"type\":\"download_conflict\"}}"},
        // A NUL would cut the name short: refused naming the field before the route runs.
        {"{\"url\":\"http://127.0.0.1:9/x\",\"filename\":\"bad\\u0000name.gguf\"}", 400,
         "{\"error\":{\"message\":\"`filename` holds a NUL byte; no path or file name may contain one\",\"type\":"
         "\"invalid_request_error\"}}"},
    };
    for (const Case& c : cases) {
        auto reply = gw.post("/api/models/download", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.body;
    }
    auto bad = gw.post("/api/models/download", "{");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("\"type\":\"invalid_request_error\""), std::string::npos);
    // None of the refusals may leave a trace: the state must still read as if no download had been
    // asked for.
    EXPECT_EQ(download_json(),
              "{\"active\":false,\"model_id\":\"\",\"filename\":\"\",\"dest_path\":\"\",\"downloaded_bytes\":0,"
              "\"total_bytes\":0,\"status\":\"idle\",\"error\":null}");
}

TEST_F(DownloadRoute, CustomFileLandsInTheModelsFolder) {
    HALVOREN_REQUIRE_TOOL("curl");
    LoopbackServer server;
    auto reply = gw.post("/api/models/download",
                         "{\"url\":\"" + server.url("/m.gguf") + "\",\"filename\":\"a/b/m.gguf\"}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The reply echoes the filename as sent, but the destination keeps just its last component:
    // a/b/m.gguf is stored as m.gguf directly in the models folder.
    EXPECT_EQ(reply.body, "{\"ok\":true,\"model_id\":\"custom\",\"filename\":\"a/b/m.gguf\",\"dest_path\":\"" +
                              models.file("m.gguf") + "\"}");
    const std::string status = wait_done();
    EXPECT_NE(status.find("\"status\":\"completed\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"downloaded_bytes\":300000"), std::string::npos) << status;
    EXPECT_EQ(read_file(models.file("m.gguf")), LoopbackServer::body(300000, 'a'));
    // Present files are not fetched again: success at once, nothing changes.
    auto again = gw.post("/api/models/download",
                         "{\"url\":\"" + server.url("/missing") + "\",\"filename\":\"m.gguf\"}");
    EXPECT_EQ(again.status, 200);
    // The url points at /missing, so a real fetch would change the status. Comparing the whole
    // text shows that the earlier completed record was left alone.
    EXPECT_EQ(wait_done(), status);
}

TEST_F(DownloadRoute, ThrottledDownloadGrowsRefusesASecondStartAndCancels) {
    HALVOREN_REQUIRE_TOOL("curl");
    LoopbackServer server;
    auto first = gw.post("/api/models/download",
                         "{\"url\":\"" + server.url("/slow.gguf") + "\",\"filename\":\"slow.gguf\"}");
    ASSERT_EQ(first.status, 200) << first.body;
    auto second = gw.post("/api/models/download",
                          "{\"url\":\"" + server.url("/m.gguf") + "\",\"filename\":\"other.gguf\"}");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body,
              "{\"error\":{\"message\":\"Download already in progress: slow.gguf\",\"type\":\"download_conflict\"}}");
    // downloaded_bytes follows the partial file on disk.
    auto bytes_now = [&] {
        std::string s = download_json();
        // The quoted key and its colon are 19 characters, so at lands on the first digit; stoull
        // stops at the comma after the number.
        size_t at = s.find("\"downloaded_bytes\":") + 19;
        return std::stoull(s.substr(at));
    };
    uint64_t first_bytes = 0;
    // Waits up to 2 s for the first bytes to show, since curl needs time to start and connect.
    for (int i = 0; i < 200 && first_bytes == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        first_bytes = bytes_now();
    }
    std::this_thread::sleep_for(400ms);
    EXPECT_GT(first_bytes, 0u);
    EXPECT_GT(bytes_now(), first_bytes);
    auto cancel = gw.post("/api/models/download/cancel", "");
    EXPECT_NE(cancel.body.find("\"cancelled\":true"), std::string::npos) << cancel.body;
    const std::string status = wait_done();
    EXPECT_NE(status.find("\"status\":\"cancelled\""), std::string::npos) << status;
    // Cancelling must remove the partial .part file and must not leave a file under the final
    // name.
    EXPECT_FALSE(platform::path_exists(models.file("slow.gguf.part")));
    EXPECT_FALSE(platform::path_exists(models.file("slow.gguf")));
}

TEST_F(DownloadRoute, NotFoundEndsInError) {
    HALVOREN_REQUIRE_TOOL("curl");
    LoopbackServer server;
    auto reply = gw.post("/api/models/download",
                         "{\"url\":\"" + server.url("/missing.gguf") + "\",\"filename\":\"gone.gguf\"}");
    ASSERT_EQ(reply.status, 200);
    const std::string status = wait_done();
    // Exit code 22 is what curl returns for an HTTP status of 400 or above when told to fail on
    // it.
    EXPECT_NE(status.find("\"status\":\"error\",\"error\":\"curl exited with status exit code: 22 on gone.gguf\""),
              std::string::npos)
        << status;
    auto cancel = gw.post("/api/models/download/cancel", "");
    EXPECT_NE(cancel.body.find("\"cancelled\":false"), std::string::npos);
    // With nothing running, cancel reports false, and the status it returns is back to idle with
    // the earlier error cleared.
    EXPECT_NE(cancel.body.find("\"status\":\"idle\",\"error\":null"), std::string::npos) << cancel.body;
}

}  // namespace
}  // namespace halvoren
