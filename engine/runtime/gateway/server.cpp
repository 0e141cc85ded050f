#include "engine/runtime/gateway/server.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/runtime/gateway/http_reply.h"
#include "engine/runtime/gateway/router.h"
#include "engine/runtime/gateway/status_render.h"
#include "platform/directory.h"
#include "platform/named_thread.h"
#include "platform/unicode.h"

namespace halvoren {

namespace {

constexpr size_t kConnectionStack = 2u << 20;

bool retry_after_pause(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }
bool retry_now(int code) {
    return code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED || code == EPROTO;
}

// Connection threads outlive their connection for a while and take the next one, so a busy
// gateway does not pay a thread start per request. Each thread still serves one connection
// at a time, and the loop starts a new one when none is idle. The pool is shared with the
// threads, so it lives as long as the last of them.
class ConnectionPool {
public:
    using Job = std::function<void()>;

    // Hands the job to an idle thread; false when every idle thread has a job coming.
    bool offer(Job& job) {
        std::lock_guard lock(mutex_);
        if (idle_ <= pending_.size()) return false;
        pending_.push_back(std::move(job));
        cv_.notify_one();
        return true;
    }

    static void run_worker(const std::shared_ptr<ConnectionPool>& pool, Job first) {
        Job job = std::move(first);
        while (job) {
            job();
            job = pool->next();
        }
    }

private:
    Job next() {
        std::unique_lock lock(mutex_);
        ++idle_;
        const bool got = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !pending_.empty(); });
        --idle_;
        if (!got) return {};
        Job job = std::move(pending_.front());
        pending_.pop_front();
        return job;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> pending_;  // guarded by mutex_; never longer than idle_
    size_t idle_ = 0;          // guarded by mutex_
};

struct AcceptedConnection {
    UnfinishedReads::Ticket reading;
    platform::Socket socket;
};

// A connection that cannot be served: a short 503, bounded by a send time-out.
void refuse_busy(platform::Socket socket) {
    (void)socket.set_blocking(true);
    (void)socket.set_send_timeout(std::chrono::milliseconds(1000));
    HttpConnection conn(std::move(socket));
    (void)write_json_response(conn, 503, "Service Unavailable", kServerBusyBody);
}

}  // namespace

std::vector<std::string> allowed_origins_from_env() {
    std::vector<std::string> out;
    auto raw = platform::environment_variable("HALVOREN_ALLOWED_ORIGINS");
    if (!raw) return out;
    std::string_view rest = *raw;
    while (true) {
        const size_t comma = rest.find(',');
        const std::string_view item = platform::trim_white_space(rest.substr(0, comma));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

uint64_t receive_timeout_millis(std::chrono::nanoseconds timeout) {
    constexpr uint64_t kMax = 4'294'967'295ull;
    if (timeout.count() <= 0) return 0;
    const auto ns = static_cast<uint64_t>(timeout.count());
    uint64_t ms = ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0);
    return ms >= kMax ? kMax : ms;
}

std::shared_ptr<ServerState> make_server_state(std::shared_ptr<GatewaySlot> runtime, RuntimeProfile profile,
                                               const ServerConfig& config, GatewayExtras extras,
                                               bool loopback_listener) {
    auto state = std::make_shared<ServerState>();
    state->runtime = std::move(runtime);
    {
        auto guard = state->runtime->hold();
        if (!guard.poisoned() && guard.runtime()) {
            const ModelRuntime& rt = *guard.runtime();
            state->hardware = rt.hardware();
            state->profile = rt.profile();
            state->status_snapshot = render_status_json(rt);
            state->metrics_snapshot = render_metrics_text(rt, false);
        } else {
            state->hardware = probe_hardware();
            state->profile = profile;
            state->status_snapshot = render_unloaded_status_json(state->hardware, profile);
            state->metrics_snapshot = guard.poisoned() ? up_metrics() : up_and_generating_metrics(false);
        }
    }
    state->set_api_key(config.api_key);
    state->cores = std::move(extras.cores);
    if (extras.loader) state->loader = std::move(extras.loader);
    state->rag = std::move(extras.rag);
    state->memory = std::move(extras.memory);
    state->start_model_error = std::move(extras.start_model_error);
    state->allowed_origins = extras.allowed_origins ? std::move(*extras.allowed_origins) : allowed_origins_from_env();
    state->loopback_listener = loopback_listener;
    return state;
}

std::expected<void, RuntimeError> serve_connections(platform::TcpListener& listener, std::shared_ptr<ServerState> state,
                                                    std::chrono::nanoseconds read_timeout,
                                                    const std::atomic<bool>& stop) {
    platform::ignore_sigpipe();
    if (auto nb = listener.set_nonblocking(); !nb) return std::unexpected(RuntimeError::io(nb.error()));
    const uint64_t timeout_ms = receive_timeout_millis(read_timeout);
    ConnectionOptions options;
    if (timeout_ms > 0) options.read_timeout = std::chrono::milliseconds(timeout_ms);

    auto pool = std::make_shared<ConnectionPool>();
    while (!stop.load()) {
        if (!listener.wait_readable(std::chrono::milliseconds(5))) continue;
        // Take every connection that is waiting before polling again.
        while (!stop.load()) {
            auto accepted = listener.accept();
            if (!accepted) {
                const int code = accepted.error().code;
                if (code == EAGAIN || code == EWOULDBLOCK) break;
                if (retry_now(code)) continue;
                if (retry_after_pause(code)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    break;
                }
                return std::unexpected(RuntimeError::io(accepted.error()));
            }
            if (state->connections.fetch_add(1) >= kMaxConnections) {
                state->connections.fetch_sub(1);
                refuse_busy(std::move(*accepted));
                continue;
            }
            // The socket travels in a shared box so that a failed start still owns it here. Its
            // place among the readers is taken now, so the oldest reader is the first accepted.
            auto box = std::make_shared<AcceptedConnection>();
            box->reading = state->unfinished.enter(accepted->fd());
            box->socket = std::move(*accepted);
            ConnectionPool::Job job = [box, state, options] {
                platform::Socket& socket = box->socket;
                // Set up on the connection's own thread, so the accept loop stays short. On
                // Linux an accepted socket does not inherit the listener's O_NONBLOCK: it is
                // already blocking.
                (void)socket.set_no_delay(true);
                if (options.read_timeout) {
                    (void)socket.set_receive_timeout(*options.read_timeout);
                    // A reader that stops reading is a refused sink, not a held runtime lock.
                    (void)socket.set_send_timeout(*options.read_timeout);
                }
                HttpConnection conn(std::move(socket));
                (void)handle_connection(conn, *state, options, &box->reading);
                box->reading.finish();  // before the socket closes
                state->connections.fetch_sub(1);
            };
            if (pool->offer(job)) continue;
            auto started = platform::start_detached_thread(kConnectionStack, [pool, job = std::move(job)]() mutable {
                ConnectionPool::run_worker(pool, std::move(job));
            });
            if (!started) {
                state->connections.fetch_sub(1);
                box->reading.finish();
                refuse_busy(std::move(box->socket));
            }
        }
    }
    return {};
}

std::expected<void, RuntimeError> run_server(platform::TcpListener listener, std::shared_ptr<GatewaySlot> runtime,
                                             RuntimeProfile profile, ServerConfig config,
                                             std::shared_ptr<std::atomic<bool>> stop, GatewayExtras extras) {
    auto state = make_server_state(std::move(runtime), profile, config, std::move(extras), listener.loopback());
    state->listen_host = listener.host_text();
    state->listen_port = listener.port();
    return serve_connections(listener, std::move(state), config.read_timeout, *stop);
}

}  // namespace halvoren
