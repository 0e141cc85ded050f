// Load run of the gateway, in process on loopback (behind scripts/load_gateway):
//   64 clients for 30 s over the cheap routes, 10,000 malformed requests, and 1,000 clients
//   that drop their connection mid-head, mid-body and mid-stream (the stream part needs
//   stories260K.gguf). Afterwards /health must answer, and open descriptors and resident
//   memory (within 32 MiB) must be back where they were. Exit status 1 when not.
// Usage: gateway_load [--seconds S] [--clients N] [--malformed N] [--dropped N]
#include <malloc.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bench/gateway/gateway_harness.h"
#include "engine/runtime/gateway/status_render.h"
#include "engine/runtime/gateway/stream_writer.h"
#include "engine/runtime/model/model_runtime.h"
#include "platform/process_stats.h"

using namespace halvoren;
using namespace halvoren::bench;

namespace {

// Calls body once for each index in [0, total), spread over the threads by one shared counter, so
// a slow call does not hold up the others. The body runs on several threads at once and must guard
// what it shares. All threads are joined before the return, which is why they may capture the
// locals by reference.
void run_threads(int threads, int total, const std::function<void(int)>& body) {
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.push_back(start_client_thread([&] {
            for (int i = next++; i < total; i = next++) body(i);
        }));
    }
    for (auto& t : pool) t.join();
}

// Sends the bytes, optionally waits for the first reply byte, then closes at once.
void send_and_drop(uint16_t port, const std::string& bytes, bool wait_first_byte) {
    auto s = platform::connect_tcp("127.0.0.1", port);
    if (!s) return;
    (void)s->send_all(bytes);
    // Waiting for one byte makes sure the reply has begun before the socket goes away; without it
    // the drop could come before the stream starts.
    if (wait_first_byte) {
        (void)s->set_receive_timeout(std::chrono::milliseconds(30000));
        char c;
        (void)s->receive(&c, 1);
    }
}

// Replies counted by status code (0: no reply at all).
struct StatusCounts {
    // The index is the status code itself. The entries are atomic because client threads count
    // into them together.
    std::array<std::atomic<uint64_t>, 600> n{};
    // Codes outside 0 to 599 share slot 0 with missing or unreadable replies, so the index stays
    // within the array.
    void add(int status) { ++n[static_cast<size_t>(status >= 0 && status < 600 ? status : 0)]; }
    // Lists the nonzero codes in ascending order, each with a leading space, such as " 200:5
    // 400:2".
    std::string text() const {
        std::string out;
        for (size_t i = 0; i < n.size(); ++i)
            if (n[i].load() > 0) out += " " + std::to_string(i) + ":" + std::to_string(n[i].load());
        return out;
    }
};

struct Snapshot {
    size_t fds;
    uint64_t rss;
};

// Brings the gateway to rest before measuring. It polls the two counters for at most 6000 * 10 ms,
// about a minute, and then measures even if they are still above zero. The baseline and the final
// figures both come through here, so they are taken under the same conditions.
Snapshot settle(ServerState& state) {
    for (int i = 0; i < 6000 && (state.connections.load() > 0 || state.generating.load() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Idle connection threads end after 10 s without work.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    // Returns free heap pages to the system; otherwise memory already freed would still count as
    // resident.
    malloc_trim(0);
    return {platform::open_descriptor_count(), platform::resident_bytes()};
}

}  // namespace

// Takes a baseline after a warm-up, runs the three phases, then measures again. A failed check
// only clears ok, so the later phases still run and print their figures.
int main(int argc, char** argv) {
    double seconds = 30;
    int clients = 64, malformed = 10000, dropped = 1000;
    // A flag needs a value after it: one in the last position is ignored, and so are unknown
    // words.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--malformed") == 0) malformed = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--dropped") == 0) dropped = std::atoi(argv[++i]);
    }
    GatewayExtras extras;
    // Stands in for the real chat core: 5000 events with a pause of 200 microseconds each last at
    // least one second, long enough for a client to leave in the middle.
    extras.cores.openai_chat_completions = [](ModelRuntime& rt, HttpConnection& c, const ChatInput&) -> CoreResult {
        StreamWriter w(c, ApiFamily::OpenAi);
        for (int i = 0; i < 5000; ++i) {
            // A failed write is how this loop learns that the client has gone; returning here ends
            // the generation early instead of running through the remaining events.
            if (!w.data_event("{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}"))
                return std::unexpected(RuntimeError::http("client gone"));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return CoreReply{render_status_json(rt), render_metrics_text(rt, false)};
    };
    InProcessGateway gw(std::move(extras), std::chrono::seconds(5));
    bool streams = false;
    if (auto model = shared_stories_model()) {
        auto rt = load_model(*model, default_model_load_options());
        // Stays false when the model is absent, does not load or cannot be installed; phase 3 then
        // sends cut-off heads in place of streams.
        streams = rt && gw.state().install_runtime(std::move(*rt)).has_value();
    }
    const uint16_t port = gw.port();
    // The baseline is taken after a short run at the same concurrency, so that allocator
    // arenas and the thread-stack cache already hold their steady-state memory: what must
    // come back is the gateway's own state.
    {
        std::atomic<bool> stop{false};
        std::vector<std::thread> warm;
        for (int t = 0; t < clients; ++t) {
            warm.push_back(start_client_thread([&] {
                while (!stop.load()) (void)round_trip(port, get_request("/api/status"));
            }));
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stop.store(true);
        for (auto& t : warm) t.join();
    }
    const Snapshot before = settle(gw.state());
    bool ok = true;

    // Phase 1: many clients on the cheap routes.
    {
        const std::vector<std::string> requests = {get_request("/health"), get_request("/api/status"),
                                                   get_request("/metrics"), get_request("/v1/models"),
                                                   post_request("/api/show", "{\"name\":\"x\"}")};
        std::atomic<uint64_t> done{0}, bad{0};
        StatusCounts counts;
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < clients; ++t) {
            threads.push_back(start_client_thread([&, t] {
                // Each client starts at a different place in the list, so the routes are mixed
                // from the first moment: client 7 begins with 7 % 5 = 2, /metrics.
                for (size_t i = static_cast<size_t>(t); !stop.load(); ++i) {
                    const int st = status_of(round_trip(port, requests[i % requests.size()]));
                    counts.add(st);
                    if (st == 200) ++done;
                    else ++bad;
                }
            }));
        }
        uint64_t max_connections = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            // Sampled once a millisecond, so a shorter peak between two samples can be missed.
            max_connections = std::max<uint64_t>(max_connections, gw.state().connections.load());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The flag is read between requests, so a request under way is finished and counted before
        // the join returns.
        stop.store(true);
        for (auto& t : threads) t.join();
        std::printf("  most connections in the gateway at once: %llu\n", static_cast<unsigned long long>(max_connections));
        std::printf("clients: %d for %.0f s, %llu answered, %llu failed (by status:%s)\n", clients, seconds,
                    static_cast<unsigned long long>(done.load()), static_cast<unsigned long long>(bad.load()),
                    counts.text().c_str());
        ok = ok && bad.load() == 0;
    }

    // Phase 2: malformed requests, each answered 400.
    {
        // The faults lie at different depths: a broken request line or length, a raw 0xff byte in
        // the target, and bodies that are invalid UTF-8 (0xc3 needs a continuation byte, 0x28 is
        // none), cut-off JSON, or an array. The large length is 24 MiB plus one byte.
        const std::vector<std::string> table = {
            "\r\n\r\n",
            "GET\r\n\r\n",
            "POST /v1/x HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
            "POST /v1/x HTTP/1.1\r\nContent-Length: 25165825\r\n\r\n",
            "GET /\xff HTTP/1.1\r\n\r\n",
            "POST /api/show HTTP/1.1\r\nContent-Length: 2\r\n\r\n\xc3\x28",
            "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 1\r\n\r\n{",
            "DELETE /api/delete HTTP/1.1\r\nContent-Length: 2\r\n\r\n[]",
        };
        std::atomic<int> wrong{0};
        StatusCounts counts;
        run_threads(16, malformed, [&](int i) {
            // With the default 10,000 requests each of the eight entries is sent 1,250 times.
            const int st = status_of(round_trip(port, table[static_cast<size_t>(i) % table.size()]));
            counts.add(st);
            if (st != 400) ++wrong;
        });
        std::printf("malformed: %d sent, %d not answered 400 (by status:%s)\n", malformed, wrong.load(),
                    counts.text().c_str());
        ok = ok && wrong.load() == 0;
    }

    // Phase 3: clients that leave mid-head, mid-body and mid-stream.
    {
        const std::string stream_request = post_request(
            "/v1/chat/completions", "{\"messages\":[{\"role\":\"user\",\"content\":\"x\"}],\"stream\":true}");
        run_threads(16, dropped, [&](int i) {
            // Case 0 stops inside a header line. Case 1 announces 100,000 body bytes and sends
            // eight. The rest leave during a stream or, without a model, before the blank line
            // that ends the head.
            switch (i % 3) {
                case 0: send_and_drop(port, "GET /health HTTP/1.1\r\nHost: 127.", false); break;
                case 1: send_and_drop(port, "POST /api/show HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{\"name\":", false); break;
                default:
                    if (streams) send_and_drop(port, stream_request, true);
                    else send_and_drop(port, "GET /health HTTP/1.1\r\n", false);
            }
        });
        std::printf("dropped: %d clients (%s)\n", dropped, streams ? "a third mid-stream" : "no model: streams skipped");
    }

    // Measured before the /health request below, so that connection cannot add to the descriptors
    // or the memory.
    const Snapshot after = settle(gw.state());
    const bool healthy = status_of(round_trip(port, get_request("/health"))) == 200;
    // Converted before subtracting: the counts are unsigned, and a plain difference would wrap
    // when memory has shrunk.
    const double rss_delta = (static_cast<double>(after.rss) - static_cast<double>(before.rss)) / 1048576.0;
    std::printf("after: /health %s; descriptors %zu -> %zu; RSS %.1f -> %.1f MiB (%+.1f MiB, bound 32)\n",
                healthy ? "answers" : "DOES NOT ANSWER", before.fds, after.fds, before.rss / 1048576.0,
                after.rss / 1048576.0, rss_delta);
    // Descriptors must match exactly, while memory may move by 32 MiB either way.
    ok = ok && healthy && after.fds == before.fds && rss_delta <= 32.0 && rss_delta >= -32.0;
    std::printf("load_gateway: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
