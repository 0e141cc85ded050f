/*
 * Runs a gateway inside the test process and talks to it over raw sockets. start() binds a port
 * the system picks, builds the server state and hands both to an accept loop on a second thread;
 * requests then go out through exchange(), which reads to the close and splits the bytes with
 * parse_reply(). That thread uses the harness's own members, so stop() has to join it before they
 * are destroyed, which the destructor sees to.
 */
#include "tests/engine/runtime/gateway/gateway_fixture.h"

#include <fmt/format.h>

#include "engine/runtime/json/json_value.h"

namespace halvoren::testing {

HttpReply parse_reply(std::string raw) {
    HttpReply r;
    r.raw = std::move(raw);
    const size_t end = r.raw.find("\r\n\r\n");
    // Without a blank line "end" is npos, so the whole text becomes the head and the body stays
    // empty.
    r.head = r.raw.substr(0, end);
    if (end != std::string::npos) r.body = r.raw.substr(end + 4);
    // The code is the three characters after the nine of "HTTP/1.1 "; anything shorter or
    // different leaves status 0, as a failed connection does.
    if (r.raw.size() >= 12 && r.raw.starts_with("HTTP/1.1 ")) r.status = std::atoi(r.raw.substr(9, 3).c_str());
    return r;
}

HttpReply exchange(uint16_t port, std::string_view request) { return exchange_at("127.0.0.1", port, request); }

HttpReply exchange_at(const std::string& host, uint16_t port, std::string_view request) {
    auto s = platform::connect_tcp(host, port);
    if (!s) return {};
    (void)s->set_receive_timeout(std::chrono::milliseconds(20000));
    (void)s->send_all(request);
    std::string raw;
    char buf[65536];
    while (true) {
        auto n = s->receive(buf, sizeof buf);
        // A time-out or a reset ends the loop as a close does, so a cut-off reply is parsed as far
        // as it came.
        if (!n || *n == 0) break;
        raw.append(buf, *n);
    }
    return parse_reply(std::move(raw));
}

std::string make_request(std::string_view method, std::string_view target, std::string_view body,
                         std::string_view extra_headers) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n{}", method, target,
                       extra_headers, body.size(), body);
}

void GatewayHarness::start(ServerConfig config, GatewayExtras extras, std::shared_ptr<GatewaySlot> slot) {
    auto bound = platform::TcpListener::bind(config.host, 0);
    ASSERT_TRUE(bound.has_value());
    listener_ = std::move(*bound);
    port_ = listener_.port();
    if (!extras.allowed_origins) extras.allowed_origins = std::vector<std::string>{};
    state_ = make_server_state(std::move(slot), RuntimeProfile::Balanced, config, std::move(extras), true);
    state_->listen_host = listener_.host_text();
    state_->listen_port = port_;
    // Copied out because config is gone once start() returns, while the thread runs on.
    const auto timeout = config.read_timeout;
    loop_ = std::thread([this, timeout] { (void)serve_connections(listener_, state_, timeout, stop_); });
}

HttpReply GatewayHarness::load(const std::string& path, std::string_view more) {
    return post("/api/models/load", fmt::format("{{\"path\":{}{}{}}}", json_quote(path), more.empty() ? "" : ",", more));
}

ModelLoader small_loader(uint64_t context_len, uint64_t threads) {
    return [context_len, threads](const std::string& path, const ModelLoadOptions& options) {
        ModelLoadOptions o = options;
        o.compute_threads = threads;
        o.context_len = context_len;
        return load_model(path, o);
    };
}

void GatewayHarness::stop() {
    stop_.store(true);
    // joinable() lets stop() run twice, or without a start().
    if (loop_.joinable()) loop_.join();
}

ModelsDirScope::ModelsDirScope() {
    if (const char* p = std::getenv("HALVOREN_MODELS_DIR")) previous_ = p;
    ::setenv("HALVOREN_MODELS_DIR", dir_.path().c_str(), 1);
}

ModelsDirScope::~ModelsDirScope() {
    if (previous_) ::setenv("HALVOREN_MODELS_DIR", previous_->c_str(), 1);
    else ::unsetenv("HALVOREN_MODELS_DIR");
}

}  // namespace halvoren::testing
