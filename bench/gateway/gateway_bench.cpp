// Gateway benchmark, four figures from one run on loopback:
//   1. GET /health requests per second with 64 client connections at once, against a
//      minimal single-threaded blocking server answering the same bytes (target: >= 0.5).
//   2. GET /api/status p99 latency while a scripted core holds the runtime lock (target:
//      <= 10 ms). Needs stories260K.gguf in the shared models folder.
//   3. Peak resident memory while N bodies of 24 MiB ("[1,1,...]" inside an embeddings
//      request) are parsed at once (default N = 8; --bodies N to change), and what the
//      parsed tree of one such body holds on the heap by itself.
//   4. parse_json speed in MB/s on a number array, a float array, chat messages and one
//      long string (best of three).
// Usage: gateway_bench [--seconds S] [--bodies N]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bench/gateway/gateway_harness.h"
#include "engine/runtime/gateway/http_reply.h"
#include "engine/runtime/gateway/status_render.h"
#include "engine/runtime/json/json_value.h"
#include "engine/runtime/model/model_runtime.h"
#include "platform/process_stats.h"

using namespace halvoren;
using namespace halvoren::bench;

namespace {

// One thread, blocking accept, read the head, one write, close.
class MinimalServer {
public:
    // Port 0 lets the system pick a free port, which is read back for the clients. The thread
    // starts last, once the listener and port are in place.
    MinimalServer() {
        auto l = platform::TcpListener::bind("127.0.0.1", 0);
        listener_ = std::move(*l);
        port_ = listener_.port();
        thread_ = std::thread([this] { run(); });
    }
    // The thread may be blocked in accept, where it cannot see stop_. Setting the flag first and
    // then making one request wakes it, and the loop test ends it. Without the join, destroying a
    // running std::thread would terminate the process.
    ~MinimalServer() {
        stop_.store(true);
        (void)round_trip(port_, get_request("/health"));
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    void run() {
        // The reply is built once and reused. Content-Length is a literal 35, so it has to change
        // along with kHealthBody.
        const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") +
                                  "Access-Control-Allow-Origin: *\r\nContent-Length: 35\r\nConnection: close\r\n\r\n" +
                                  std::string(kHealthBody);
        while (!stop_.load()) {
            auto s = listener_.accept();
            if (!s) continue;
            std::string head;
            char buf[4096];
            // The blank line ending the head may arrive split over several reads, so the search
            // covers all bytes gathered so far. A receive error or a closed connection also ends
            // the loop.
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto n = s->receive(buf, sizeof buf);
                if (!n || *n == 0) break;
                head.append(buf, *n);
            }
            (void)s->send_all(reply);
        }
    }
    platform::TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    uint16_t port_ = 0;
};

// Each client thread sends one request after another until stop is set, so at most `clients`
// requests are in flight. Only status 200 counts towards the rate; failures are printed apart.
double requests_per_second(uint16_t port, int clients, double seconds) {
    std::atomic<uint64_t> done{0}, failed{0};
    std::atomic<bool> stop{false};
    const std::string req = get_request("/health");
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i) {
        // The threads capture this function's locals by reference, so they must all be joined
        // before it returns.
        threads.push_back(start_client_thread([&] {
            while (!stop.load()) {
                if (status_of(round_trip(port, req)) == 200) ++done;
                else ++failed;
            }
        }));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto& t : threads) t.join();
    // Time is taken after the joins because requests under way when stop was set still finish and
    // are counted in done.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed.load() > 0) std::printf("  (%llu failed requests)\n", static_cast<unsigned long long>(failed.load()));
    return static_cast<double>(done.load()) / elapsed;
}

// Writing 5 to clear_refs makes Linux reset the process's peak resident size to its current size.
// If the file cannot be opened, the old peak stays.
void reset_peak_rss() {
    int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        (void)!::write(fd, "5", 1);
        ::close(fd);
    }
}

// Adds the bytes malloc has handed out from its arenas to those in blocks mapped directly, where
// glibc puts large allocations. The arena figure alone would miss big buffers.
size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

double parse_mb_per_second(const std::string& text) {
    double best = 0;
    for (int r = 0; r < 3; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        auto v = parse_json(text);
        // The clock stops while v is still alive, so freeing the parsed tree is not part of the
        // time.
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A text that fails to parse reports 0 MB/s, not the speed of the error path.
        if (!v) return 0;
        best = std::max(best, static_cast<double>(text.size()) / 1048576.0 / s);
    }
    return best;
}

// Builds each input by appending until it reaches its size, then closes the JSON. Sizes are 24 MiB
// for numbers, 8 MiB each for floats and chat, and 16 MiB for the long string.
void print_parse_speed() {
    std::string numbers = "{\"input\":[";
    while (numbers.size() < (24u << 20)) numbers += "1,";
    numbers += "1]}";
    std::string floats = "[";
    // to_string writes six decimals, so the array starts with -1000.125000 and climbs by 0.37,
    // turning positive at i = 2703. The closing 0 follows the last comma.
    for (int i = 0; floats.size() < (8u << 20); ++i) floats += std::to_string(i * 0.37 - 1000.125) + ",";
    floats += "0]";
    std::string chat = "{\"model\":\"m\",\"stream\":true,\"messages\":[";
    for (int i = 0; chat.size() < (8u << 20); ++i)
        chat += std::string(i ? "," : "") + "{\"role\":\"user\",\"content\":\"Tell me a story about \\\"dragons\\\" and caf\\u00e9 number " +
                std::to_string(i) + " with some more words to make the text a little longer.\",\"name\":\"n\"}";
    chat += "],\"options\":{\"temperature\":0.7,\"top_k\":40}}";
    const std::string long_string = "{\"prompt\":\"" + std::string(16u << 20, 'x') + "\"}";
    std::printf("parse_json: numbers %.0f MB/s, floats %.0f MB/s, chat messages %.0f MB/s, one long string %.0f MB/s\n",
                parse_mb_per_second(numbers), parse_mb_per_second(floats), parse_mb_per_second(chat),
                parse_mb_per_second(long_string));
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    int bodies = 8;
    // Stops one short of the end so that an option always has a value after it. The extra ++i
    // steps over that value; unknown arguments are ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--bodies") == 0) bodies = std::atoi(argv[++i]);
    }
    // These three are captured by reference in the core below. They are declared before gw, so
    // they are destroyed after it.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    GatewayExtras extras;
    // Stands in for a generating core: it blocks until release is set, then replies. That makes
    // the length of the hold the benchmark's choice, not a matter of model speed.
    extras.cores.ollama_chat = [&](ModelRuntime& rt, HttpConnection& c, const ChatInput&) -> CoreResult {
        std::unique_lock l(m);
        // The predicate covers both a release set before the wait begins and spurious wakeups.
        cv.wait(l, [&] { return release; });
        (void)write_json_response(c, 200, "OK", "{}");
        return CoreReply{render_status_json(rt), render_metrics_text(rt, false)};
    };
    InProcessGateway gw(std::move(extras));

    // 1. Throughput against the minimal server, same run, same client.
    double minimal_rps = 0;
    {
        // The inner scope shuts the minimal server down before the gateway is measured, so the two
        // do not compete for the processor.
        MinimalServer minimal;
        minimal_rps = requests_per_second(minimal.port(), 64, seconds);
    }
    const double gateway_rps = requests_per_second(gw.port(), 64, seconds);
    std::printf("GET /health, 64 connections: gateway %.0f req/s, minimal blocking server %.0f req/s, ratio %.2f "
                "(target >= 0.50)\n",
                gateway_rps, minimal_rps, minimal_rps > 0 ? gateway_rps / minimal_rps : 0.0);

    // 2. Status latency while a core holds the runtime lock.
    if (auto model = shared_stories_model()) {
        auto rt = load_model(*model, default_model_load_options());
        if (!rt || !gw.state().install_runtime(std::move(*rt))) {
            std::printf("GET /api/status p99: model load failed\n");
        } else {
            // The chat request goes on its own thread because round_trip does not return until the
            // core is released.
            std::thread holder([&] {
                (void)round_trip(gw.port(), post_request("/api/chat", "{\"messages\":[{\"role\":\"user\",\"content\":\"x\"}]}"));
            });
            while (gw.state().generating.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::vector<double> ms;
            // A thousand requests are sent one by one, each timed for the whole round trip. A
            // reply without "generating":true is reported, since it was not taken during the hold,
            // but its time still counts.
            const std::string req = get_request("/api/status");
            for (int i = 0; i < 1000; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                const std::string reply = round_trip(gw.port(), req);
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                if (reply.find("\"generating\":true") == std::string::npos) std::printf("  status did not show generating\n");
            }
            {
                // The flag is set under the mutex the core waits with, so the wakeup cannot slip
                // in between its check and its wait. Only then can the holder be joined.
                std::lock_guard l(m);
                release = true;
            }
            cv.notify_all();
            holder.join();
            std::printf("GET /api/status while the runtime lock is held: p50 %.3f ms, p99 %.3f ms (target <= 10 ms)\n",
                        percentile(ms, 0.5), percentile(ms, 0.99));
        }
    } else {
        std::printf("GET /api/status p99: skipped (stories260K.gguf not found)\n");
    }

    // 3. Peak memory of concurrent 24 MiB bodies.
    if (bodies > 0) {
        const size_t size = 25'165'824;
        // The body hits the size exactly. The prefix is 10 bytes and pairs are added up to
        // 25,165,820; "1]}" makes 25,165,823, and one space put before "]}" makes 25,165,824. JSON
        // allows that space.
        std::string body = "{\"input\":[";
        while (body.size() + 4 < size) body += "1,";
        body += "1]}";
        while (body.size() < size) body.insert(body.size() - 2, " ");
        const std::string req = post_request("/v1/embeddings", body);
        {
            // The parsed tree lives only in this scope, so it is freed before the base for the
            // concurrent test is read.
            const size_t before = heap_in_use();
            auto tree = parse_json(body);
            const size_t held = heap_in_use() - before;
            std::printf("parsed tree of one 24 MiB body: %.1f MiB on the heap (%.2fx the body)\n",
                        static_cast<double>(held) / 1048576.0, static_cast<double>(held) / static_cast<double>(size));
        }
        // The request already holds its own copy of the body. Letting this one go keeps a needless
        // 24 MiB out of the base.
        body.clear();
        body.shrink_to_fit();
        // The peak is reset after the single parse, whose own high mark would otherwise hide that
        // of the concurrent run. The base is read next, before any sender starts.
        reset_peak_rss();
        const uint64_t base = platform::resident_bytes();
        std::vector<std::thread> senders;
        std::atomic<int> ok{0}, busy{0};
        for (int i = 0; i < bodies; ++i) {
            // All senders share one request string, so the client side does not add a copy of it
            // per thread here.
            senders.push_back(start_client_thread([&] {
                const int st = status_of(round_trip(gw.port(), req));
                // Status 400 is what counts as parsed for this body and 503 as refused; any other
                // status appears in neither figure.
                if (st == 400) ++ok;
                if (st == 503) ++busy;
            }));
        }
        for (auto& t : senders) t.join();
        const uint64_t peak = platform::peak_resident_bytes();
        // The growth is divided by all bodies sent, refused ones included. A peak of 900 MiB over
        // a base of 100 MiB with 8 bodies is 100 MiB each, or 4.2 times the size. A peak below the
        // base counts as no growth.
        std::printf("%d concurrent 24 MiB bodies: %d parsed, %d refused busy; peak RSS %.1f MiB over a base of %.1f "
                    "MiB (%.1f MiB per body, %.1fx its size)\n",
                    bodies, ok.load(), busy.load(), static_cast<double>(peak) / 1048576.0,
                    static_cast<double>(base) / 1048576.0,
                    static_cast<double>(peak > base ? peak - base : 0) / 1048576.0 / bodies,
                    static_cast<double>(peak > base ? peak - base : 0) / bodies / static_cast<double>(size));
    }
    print_parse_speed();
    return 0;
}
