// The studio's two stores opened in the test's private home and served by a real gateway on
// a loopback port, with small helpers to call the studio routes and read their JSON.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/halvoren_studio/studio_memory_store.h"
#include "apps/halvoren_studio/studio_project_store.h"
#include "engine/runtime/json/json_value.h"
#include "tests/apps/halvoren_studio/studio_fixture.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"

namespace halvoren::testing {

struct RouteReply {
    int status = 0;
    JsonValue json;  // null when the body is not JSON
    std::string body;
};

// POSTs a JSON body (GET when `body` is empty) to the gateway on `port`.
RouteReply call_route(uint16_t port, std::string_view method, std::string_view target, std::string_view body = {},
                      std::string_view headers = {});

// The member's string, number or bool; empty / 0 / false when missing.
std::string json_text(const JsonValue& v, std::string_view key);
double json_number(const JsonValue& v, std::string_view key);
bool json_bool(const JsonValue& v, std::string_view key);
// A JSON string literal.
std::string json_string(std::string_view text);

// The whole file; empty when it cannot be read.
std::string read_file_bytes(const std::string& path);

// Rewrites the stored record of memory `id` in the closed database at `path` through
// `edit`, as a bad disk or a stray write would leave it (gtest assertions on failure).
void damage_memory_row(const std::string& path, uint64_t id, const std::function<void(std::vector<uint8_t>&)>& edit);

// Writes `text` to `path`, creating its folders.
void write_text_file(const std::string& path, std::string_view text);

// A PDF made with groff and ghostscript from plain paragraphs, one page each (gtest
// assertions on failure).
void make_pdf(const std::string& path, const std::vector<std::string>& pages);

class StoreRoutes : public StudioFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens both stores (again) and serves them; closes any open before. The project store's
    // pager takes `project_options`.
    void open_stores(pelmora::PagerOptions project_options = {});
    void close_stores();

    RouteReply get(std::string_view target) { return call_route(gateway->port(), "GET", target); }
    RouteReply post(std::string_view target, std::string_view body, std::string_view headers = {}) {
        return call_route(gateway->port(), "POST", target, body, headers);
    }
    // Creates a project (optionally linked to a folder) and returns its id.
    std::string make_project(std::string_view name, std::string_view folder = {});

    std::shared_ptr<StudioMemoryStore> memory;
    std::shared_ptr<StudioProjectStore> projects;
    std::unique_ptr<GatewayHarness> gateway;
};

}  // namespace halvoren::testing
