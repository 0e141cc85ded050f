/*
 * Runs a gateway inside the calling process on a loopback port and gives clients the raw HTTP text
 * to talk to it. The constructor binds, builds the server state and only then starts the serving
 * thread, which uses those members until the destructor sets the stop flag and joins it. A client
 * builds a request, sends it with the port through the round trip, and reads the status code from
 * the raw reply.
 */
#include "bench/gateway/gateway_harness.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace halvoren::bench {

InProcessGateway::InProcessGateway(GatewayExtras extras, std::chrono::nanoseconds read_timeout) {
    auto bound = platform::TcpListener::bind("127.0.0.1", 0);
    if (!bound) {
        std::fprintf(stderr, "bind failed: %s\n", bound.error().message().c_str());
        std::exit(1);
    }
    listener_ = std::move(*bound);
    port_ = listener_.port();
    if (!extras.allowed_origins) extras.allowed_origins = std::vector<std::string>{};
    state_ = make_server_state(std::make_shared<GatewaySlot>(), RuntimeProfile::Balanced, ServerConfig{},
                               std::move(extras), true);
    loop_ = std::thread([this, read_timeout] { (void)serve_connections(listener_, state_, read_timeout, stop_); });
}

InProcessGateway::~InProcessGateway() {
    stop_.store(true);
    if (loop_.joinable()) loop_.join();
}

std::string round_trip(uint16_t port, const std::string& request) {
    auto s = platform::connect_tcp("127.0.0.1", port);
    if (!s) return {};
    (void)s->set_receive_timeout(std::chrono::milliseconds(30000));
    if (!s->send_all(request)) return {};
    std::string reply;
    char buf[16384];
    while (true) {
        auto n = s->receive(buf, sizeof buf);
        // A timeout or an error ends the loop just as a close does, so bytes that came before it
        // are still returned.
        if (!n || *n == 0) break;
        reply.append(buf, *n);
    }
    return reply;
}

std::string get_request(const std::string& target) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
}

std::string post_request(const std::string& target, const std::string& body) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}", target, body.size(), body);
}

int status_of(const std::string& reply) {
    // Nine characters of prefix and three digits make 12: "HTTP/1.1 404 Not Found" gives 404.
    if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(reply.substr(9, 3).c_str());
}

std::optional<std::string> shared_stories_model() {
    std::string dir;
    if (const char* env = std::getenv("HALVOREN_SHARED_DIR")) dir = env;
    else dir = std::string(HALVOREN_SHARED_DIR_DEFAULT);
    const std::string path = dir + "/models/stories260K.gguf";
    if (std::filesystem::exists(path)) return path;
    return std::nullopt;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank with p as a fraction: five values at p 0.5 give 0.5 * 4 + 0.5 = 2.5, cut to
    // index 2, the median.
    const size_t i = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[i];
}

}  // namespace halvoren::bench
