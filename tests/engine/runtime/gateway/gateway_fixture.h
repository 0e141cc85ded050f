// An in-process gateway on 127.0.0.1, port 0, with its accept loop on a thread of its own,
// and a raw-socket client. The models folder is a private temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "engine/runtime/gateway/server.h"
#include "platform/socket.h"
#include "tests/support/temp_dir.h"

namespace halvoren::testing {

struct HttpReply {
    std::string raw;
    int status = 0;
    std::string head;
    std::string body;
};

// Splits a raw reply at the blank line and reads the status code.
HttpReply parse_reply(std::string raw);

// Sends the bytes, then reads until the server closes.
HttpReply exchange(uint16_t port, std::string_view request);
// The same to another address than 127.0.0.1.
HttpReply exchange_at(const std::string& host, uint16_t port, std::string_view request);
// A request with a body and Content-Length.
std::string make_request(std::string_view method, std::string_view target, std::string_view body = {},
                         std::string_view extra_headers = {});

class GatewayHarness {
public:
    GatewayHarness() = default;
    ~GatewayHarness() { stop(); }

    // Starts the loop on config.host (127.0.0.1 unless set), port 0.
    void start(ServerConfig config = {}, GatewayExtras extras = {},
               std::shared_ptr<GatewaySlot> slot = std::make_shared<GatewaySlot>());
    void stop();

    [[nodiscard]] uint16_t port() const { return port_; }
    [[nodiscard]] ServerState& state() { return *state_; }
    HttpReply send(std::string_view request) { return exchange(port_, request); }
    HttpReply get(std::string_view target) { return send(make_request("GET", target)); }
    HttpReply post(std::string_view target, std::string_view body, std::string_view headers = {}) {
        return send(make_request("POST", target, body, headers));
    }
    // POST "/api/models/load" with the path (and the other members of `more`, JSON text
    // after a comma, when given).
    HttpReply load(const std::string& path, std::string_view more = {});

private:
    std::shared_ptr<ServerState> state_;
    platform::TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::thread loop_;
    uint16_t port_ = 0;
};

// load_model with the given context and compute threads over whatever options the gateway
// chose: small, quick loads for tests.
ModelLoader small_loader(uint64_t context_len, uint64_t threads = 1);

// Points HALVOREN_MODELS_DIR at a private folder for the test's life.
class ModelsDirScope {
public:
    ModelsDirScope();
    ~ModelsDirScope();
    [[nodiscard]] const std::string& path() const { return dir_.path(); }
    [[nodiscard]] std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
    std::optional<std::string> previous_;
};

}  // namespace halvoren::testing
