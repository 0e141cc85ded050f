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
#include "platform/socket.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"
#include "tests/support/fifo_reader_guard.h"
#include "tests/support/network_namespace.h"
#include "tests/support/shared_models.h"

namespace halvoren {
namespace {

using testing::GatewayHarness;
using testing::HttpReply;
using testing::make_request;

// Accepts both error shapes: a plain string under "error", or an object there whose "message" is a
// string. When neither fits, the result is a placeholder holding the whole body, so a failed
// comparison prints what the gateway really sent.
std::string error_message_of(const HttpReply& r) {
    auto v = parse_json(r.body);
    if (!v) return "<not json: " + r.body + ">";
    const JsonValue* e = v->get("error");
    if (e != nullptr && e->as_string() != nullptr) return *e->as_string();
    const JsonValue* m = e != nullptr ? e->get("message") : nullptr;
    return m != nullptr && m->as_string() != nullptr ? *m->as_string() : "<no message: " + r.body + ">";
}

TEST(LocalSafety, NulBytesInPathFieldsAreRefusedNamingTheField) {
    testing::ModelsDirScope models;
    // This is the name that remains if a path is cut at its NUL. It has to exist, because the
    // check after the loop can only notice a wrongly truncated delete if there was a file to lose.
    std::ofstream(models.file("nul.gguf")) << "GGUF";
    GatewayHarness gw;
    gw.start();
    struct Case {
        const char* method;
        const char* route;
        std::string body;
        const char* field;
    };
    const std::string cut = R"(nul.gguf\u0000.txt)";
    // The load cases for mmproj_path and draft_path pair the bad field with x.gguf, which this
    // test never creates. They pass only if the NUL is reported ahead of the missing model. The
    // download URL points at loopback, so no case depends on an outside host.
    const Case cases[] = {
        {"POST", "/api/models/load", R"({"path":")" + models.file(cut) + "\"}", "path"},
        {"POST", "/api/models/load", R"({"path":"x.gguf","mmproj_path":")" + cut + "\"}", "mmproj_path"},
        {"POST", "/api/models/load", R"({"path":"x.gguf","draft_path":")" + cut + "\"}", "draft_path"},
        {"DELETE", "/api/delete", R"({"model":")" + cut + "\"}", "model"},
        {"DELETE", "/api/delete", R"({"name":")" + cut + "\"}", "name"},
        {"POST", "/api/models/offload", R"({"path":")" + cut + "\"}", "path"},
        {"POST", "/api/models/offload", R"({"filename":")" + cut + "\"}", "filename"},
        {"POST", "/api/models/download", R"({"url":"http://127.0.0.1:1/x","filename":"a\u0000.gguf"})", "filename"},
        {"POST", "/api/show", R"({"name":")" + cut + "\"}", "name"},
        {"POST", "/api/studio/projects", R"({"name":"p","folder_path":"/tmp\u0000/x"})", "folder_path"},
        {"POST", "/api/studio/projects/update", R"({"id":"p","folder_path":"/tmp\u0000"})", "folder_path"},
        {"POST", "/api/studio/rag/ingest", R"({"project_id":"p","filename":"a\u0000.md","content":"x"})", "filename"},
        {"POST", "/api/studio/rag/ingest", R"({"project_id":"p","rel_path":"a\u0000.md","content":"x"})", "rel_path"},
        {"POST", "/api/studio/rag/ingest", R"({"project_id":"p","source_path":"/a\u0000","content":"x"})",
         "source_path"},
    };
    for (const Case& c : cases) {
        const HttpReply r = gw.send(make_request(c.method, c.route, c.body));
        EXPECT_EQ(r.status, 400) << c.route << " " << c.body << "\n" << r.raw;
        // The whole message is compared, since status 400 alone could come from some other
        // complaint, such as a missing file, and would not show which field was blamed.
        EXPECT_EQ(error_message_of(r), fmt::format("`{}` holds a NUL byte; no path or file name may contain one", c.field))
            << c.route;
    }
    EXPECT_TRUE(std::filesystem::exists(models.file("nul.gguf")));
    // The same names without the NUL reach their routes as before.
    EXPECT_NE(gw.send(make_request("DELETE", "/api/delete", R"({"model":"nul.gguf.txt"})")).status, 400);
}

TEST(LocalSafety, FilesThatAreNotRegularAreRefusedAtOnce) {
    // A missing model skips the test on an ordinary machine, but fails it where shared models are
    // declared required, so the coverage cannot vanish unnoticed there.
    auto stories_src = testing::shared_model("stories260K.gguf");
    if (!stories_src) {
        if (testing::shared_required()) FAIL() << "shared model stories260K.gguf missing";
        GTEST_SKIP() << "shared models not found";
    }
    testing::ModelsDirScope models;
    const std::string stories = models.file("stories260K.gguf");
    std::filesystem::copy_file(*stories_src, stories);
    const std::string fifo = models.file("fifo.gguf");
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nothing
    // here does. A gateway that opened the path before checking its type would hang instead of
    // answering.
    ASSERT_TRUE(testing::make_fifo(fifo));
    GatewayExtras extras;
    extras.loader = testing::small_loader(64);
    GatewayHarness gw;
    gw.start({}, std::move(extras));
    // A good model is loaded first so that the refused loads below have something to disturb; the
    // status check after the loop relies on it.
    ASSERT_EQ(gw.load(stories).status, 200);

    // `more` is extra JSON members for the load request, and `named` is the path the error must
    // quote. The two differ from `path` in the companion file cases: there `path` is the good
    // model and `named` is the FIFO.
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
        // The guard reports whether the call came back without help from a writer on the FIFO. The
        // reply is captured by reference, so it must be declared outside the lambda to be checked
        // afterwards.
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

TEST(LocalSafety, TheBoundAddressIsAnAllowedHost) {
    ServerConfig config;
    config.host = "127.0.0.2";
    GatewayHarness gw;
    gw.start(config);
    const std::string port = std::to_string(gw.port());
    struct Case {
        std::string host;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.2:" + port, 200}, {"127.0.0.2", 200},   {"127.0.0.1:" + port, 200}, {"localhost", 200},
        {"127.0.0.2:1", 403},       {"127.0.0.3", 403}, {"evil.example:" + port, 403},
    };
    for (const Case& c : cases) {
        const HttpReply r = testing::exchange_at(
            "127.0.0.2", gw.port(), fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\nContent-Length: 0\r\n\r\n", c.host));
        EXPECT_EQ(r.status, c.status) << c.host << "\n" << r.raw;
    }
    // Called directly, so no IPv6 listener is needed. The arguments are the Host value, the bound
    // host and the bound port. [::1]:5 passes although the port is 7, while [::2] is held to its
    // port: 7 passes and 8 does not.
    EXPECT_TRUE(host_allowed(std::string("[::1]:5"), "[::1]", 7));
    EXPECT_TRUE(host_allowed(std::string("[::2]:7"), "[::2]", 7));
    EXPECT_FALSE(host_allowed(std::string("[::2]:8"), "[::2]", 7));
}

// One request from a child process running as another user, and the reply it read
// (status 0 when none came).
HttpReply reply_as_user(uint16_t port, uid_t uid, const std::string& request) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: the parent has threads.
        ::close(pipe_fds[0]);
        // Static storage gives the child its buffer without a heap allocation, which could
        // deadlock after a fork if another thread held the allocator's lock.
        static char reply[16384];
        size_t got = 0;
        // The group goes first: once setuid has given up root, the process may no longer change
        // its group. If either call fails no request is sent, so a reply is never obtained under
        // the wrong user.
        if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                ::write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
                // Reads until the gateway closes the connection, an error occurs or the buffer is
                // full, because one read may return only part of the reply.
                while (got < sizeof reply) {
                    const ssize_t n = ::read(s, reply + got, sizeof reply - got);
                    if (n <= 0) break;
                    got += static_cast<size_t>(n);
                }
            }
        }
        (void)!::write(pipe_fds[1], reply, got);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent's copy of the write end is closed by now. Were it still open, the read loop below
    // would never see end of file, even after the child exits.
    std::string raw;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    // The child is reaped only after the pipe is drained; waiting first could deadlock if the
    // child blocked writing to a full pipe.
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    return testing::parse_reply(std::move(raw));
}

TEST(LocalSafety, AnotherUserIsRefusedUnlessAKeyIsSet) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (the lookup has its own test)";
    constexpr uid_t kNobody = 65534;
    const std::string health = make_request("GET", "/health");
    const std::string tags = make_request("GET", "/api/tags");
    {
        GatewayHarness gw;
        gw.start();
        // Both a health check and an API route are refused, so the rule on the connecting user
        // covers /health too, which needs no key in the second half of the test.
        for (const std::string& request : {health, tags}) {
            const HttpReply other = reply_as_user(gw.port(), kNobody, request);
            EXPECT_EQ(other.status, 403) << other.raw;
            EXPECT_EQ(error_message_of(other), "connection from another user; set an API key to share this gateway");
        }
        // The same gateway still serves the user it runs as, which shows that the refusals above
        // were about who connected.
        EXPECT_EQ(gw.get("/health").status, 200);
    }
    {
        ServerConfig config;
        config.api_key = "k";
        GatewayHarness gw;
        gw.start(config);
        // With a key the key decides, whoever connects.
        EXPECT_EQ(reply_as_user(gw.port(), kNobody, health).status, 200);
        // 401 and not 403: the other user got past the connection check and was stopped only for
        // lacking the key. The next request adds the key and is served.
        EXPECT_EQ(reply_as_user(gw.port(), kNobody, tags).status, 401);
        EXPECT_EQ(reply_as_user(gw.port(), kNobody, make_request("GET", "/api/tags", {}, "Authorization: Bearer k\r\n"))
                      .status,
                  200);
    }
}

// Without a key only a proven other user, or a local peer that has gone, is refused: a host
// elsewhere is on no table of this machine (here seen from a network namespace of its own,
// over a non-loopback address) and passes, as the key is what guards it.
TEST(LocalSafety, APeerOnNoTableOfThisMachineIsServedWithoutAKey) {
    const std::string address = testing::first_non_loopback_ipv4();
    if (address.empty()) GTEST_SKIP() << "no non-loopback IPv4 address here";
    // Port 0 lets the kernel pick a free port, which the client then reads back from the listener.
    auto listener = platform::TcpListener::bind(address, 0);
    ASSERT_TRUE(listener.has_value()) << address;
    auto client = platform::connect_tcp(address, listener->port());
    ASSERT_TRUE(client.has_value());
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.has_value());
    // A default state has no API key, so the peer check itself has to decide.
    ServerState state;
    EXPECT_TRUE(peer_allowed(state, accepted->fd()));
    // Starts as false so that a callback that never ran cannot pass for an allowed peer.
    bool allowed_elsewhere = false;
    if (!testing::in_own_network_namespace([&] { allowed_elsewhere = peer_allowed(state, accepted->fd()); }))
        GTEST_SKIP() << "no network namespace of our own here";
    EXPECT_TRUE(allowed_elsewhere);
    // A local peer that reset its connection is not served blind.
    auto local = platform::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(local.has_value());
    auto gone = platform::connect_tcp("127.0.0.1", local->port());
    ASSERT_TRUE(gone.has_value());
    auto gone_accepted = local->accept();
    ASSERT_TRUE(gone_accepted.has_value());
    // Linger switched on with a zero timeout makes close send a reset instead of the usual orderly
    // shutdown, so the client's socket is gone at once and leaves no owner to look up.
    const linger abort_close{1, 0};
    ASSERT_EQ(::setsockopt(gone->fd(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close), 0);
    gone->close();
    // Waits until the reset has reached the accepted side. The result is ignored because only the
    // timing matters: without the wait, the check below could run too early.
    char c;
    (void)::recv(gone_accepted->fd(), &c, 1, 0);
    EXPECT_FALSE(peer_allowed(state, gone_accepted->fd()));
}

}  // namespace
}  // namespace halvoren
