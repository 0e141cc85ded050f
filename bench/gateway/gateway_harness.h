// Shared pieces of the gateway benchmark and load tool: an in-process gateway on
// 127.0.0.1 port 0 with scripted cores, loopback clients, and percentiles.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/runtime/gateway/server.h"
#include "platform/socket.h"

namespace halvoren::bench {

class InProcessGateway {
public:
    explicit InProcessGateway(GatewayExtras extras, std::chrono::nanoseconds read_timeout = std::chrono::seconds(30));
    ~InProcessGateway();
    [[nodiscard]] uint16_t port() const { return port_; }
    [[nodiscard]] ServerState& state() { return *state_; }

private:
    std::shared_ptr<ServerState> state_;
    platform::TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::thread loop_;
    uint16_t port_ = 0;
};

// One request on a fresh connection; the whole reply, empty on failure.
std::string round_trip(uint16_t port, const std::string& request);
std::string get_request(const std::string& target);
std::string post_request(const std::string& target, const std::string& body);
// The status code of a raw reply, 0 when none.
int status_of(const std::string& reply);

// The path of stories260K.gguf in the shared models folder, when present.
std::optional<std::string> shared_stories_model();

// A std::thread, retried for a while when the system refuses a new thread for the moment
// (the machine is shared; a refused client thread is not a gateway fault).
template <typename F>
std::thread start_client_thread(F&& body) {
    for (int attempt = 0;; ++attempt) {
        try {
            return std::thread(body);
        } catch (const std::system_error&) {
            if (attempt >= 500) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

double percentile(std::vector<double> values, double p);

}  // namespace halvoren::bench
