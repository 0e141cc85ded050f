// Request reading, the key check, Host/Origin, fixed replies and the route table, over a
// real loopback socket.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/gateway/http_reply.h"
#include "engine/runtime/gateway/http_request.h"
#include "engine/runtime/gateway/stream_writer.h"
#include "tests/engine/runtime/gateway/gateway_fixture.h"

namespace halvoren {
namespace {

using testing::GatewayHarness;
using testing::HttpReply;
using testing::make_request;
using testing::ModelsDirScope;

std::string invalid(std::string_view message) { return invalid_request_body(message); }

class GatewayRouting : public ::testing::Test {
protected:
    void SetUp() override { gw.start(); }
    // Comes before the gateway so that the folder variable is set when it starts and outlasts its
    // thread.
    ModelsDirScope models;
    GatewayHarness gw;
};

TEST_F(GatewayRouting, MalformedHeadsAndBodiesAnswer400) {
    struct Case {
        std::string request;
        std::string message;
    };
    // 99999999999999999999 is more than 64 bits hold; 25165825 is 24 MiB plus one byte, refused on
    // the announced length alone, as no body follows. The byte FF never occurs in UTF-8, and C3 28
    // starts a two-byte character that is not finished. A second Host or Origin is refused even
    // when it repeats the first, and header names match in either case.
    const std::vector<Case> cases = {
        {"\r\n\r\n", "missing HTTP method"},
        {"GET\r\n\r\n", "missing HTTP path"},
        {"POST /v1/x HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "invalid Content-Length header"},
        {"POST /v1/x HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", "invalid Content-Length header"},
        {"POST /v1/x HTTP/1.1\r\nContent-Length:\r\n\r\n", "invalid Content-Length header"},
        {"POST /v1/x HTTP/1.1\r\nContent-Length: +\r\n\r\n", "invalid Content-Length header"},
        {"POST /v1/x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "invalid Content-Length header"},
        {"POST /v1/x HTTP/1.1\r\nContent-Length: 25165825\r\n\r\n", "request body exceeds 24 MiB limit"},
        {"GET /\xff HTTP/1.1\r\n\r\n", "non-UTF8 HTTP headers"},
        {"POST /api/show HTTP/1.1\r\nContent-Length: 2\r\n\r\n\xc3\x28", "request body is not valid UTF-8"},
        {"GET /health HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n", "duplicate Host header"},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n", "duplicate Host header"},
        {"GET /health HTTP/1.1\r\nOrigin: http://evil.example\r\nOrigin: http://127.0.0.1\r\n\r\n",
         "duplicate Origin header"},
        {"GET /health HTTP/1.1\r\nOrigin: http://127.0.0.1\r\norigin: http://127.0.0.1\r\n\r\n",
         "duplicate Origin header"},
    };
    for (const auto& c : cases) {
        const HttpReply r = gw.send(c.request);
        EXPECT_EQ(r.status, 400) << c.request;
        EXPECT_EQ(r.body, invalid(c.message)) << c.request;
    }
}

TEST_F(GatewayRouting, HeadLimitAndBareLineFeeds) {
    // Lines ended by a bare line feed never end the head: the client's close is the answer.
    {
        auto s = platform::connect_tcp("127.0.0.1", gw.port());
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->send_all("GET /health HTTP/1.1\nHost: 127.0.0.1\n\n"));
        // Closes the sending side alone: the server sees the end of the input, and the reply can
        // still be read. exchange() keeps its side open, so it would sit out the read time-out
        // here.
        s->shutdown_write();
        std::string raw;
        char buf[4096];
        while (auto n = s->receive(buf, sizeof buf)) {
            if (*n == 0) break;
            raw.append(buf, *n);
        }
        EXPECT_EQ(testing::parse_reply(raw).body, invalid("connection closed before headers"));
    }
    // 70,000 bytes of head without a blank line.
    std::string big = "GET / HTTP/1.1\r\nX: " + std::string(70'000, 'a');
    EXPECT_EQ(gw.send(big).body, invalid("HTTP headers exceed 64 KiB limit"));
    // A head just under the limit plus one receive is still taken.
    std::string near = "GET /health HTTP/1.1\r\nX: " + std::string(65'000, 'a') + "\r\n\r\n";
    // 22 + 3 + 65,000 + 4 = 65,029 bytes, 507 short of 65,536.
    EXPECT_EQ(gw.send(near).status, 200);
}

TEST_F(GatewayRouting, ContentLengthAndBodyBytes) {
    // "+5" is 5; extra bytes after the announced body are ignored.
    const HttpReply r = gw.send("DELETE /api/delete HTTP/1.1\r\nContent-Length: +2\r\n\r\n[]garbage");
    // The whole text "[]garbage" would be a JSON error. The missing-field message shows that the
    // two announced bytes were parsed by themselves.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"missing string field `model` or `name`\"}");
    // A later Content-Length replaces an earlier one.
    const HttpReply later = gw.send("DELETE /api/delete HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n[]");
    // With the first length the body would be "[", which does not parse.
    EXPECT_EQ(later.body, "{\"error\":\"missing string field `model` or `name`\"}");
    // A client that closes half-way through its body.
    auto s = platform::connect_tcp("127.0.0.1", gw.port());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->send_all("POST /api/show HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\""));
    // Four of the ten announced bytes are out; closing the sending side makes the shortfall final
    // at once instead of at the time-out.
    s->shutdown_write();
    std::string raw;
    char buf[4096];
    while (auto n = s->receive(buf, sizeof buf)) {
        if (*n == 0) break;
        raw.append(buf, *n);
    }
    EXPECT_EQ(testing::parse_reply(raw).body, invalid("unexpected EOF while reading body"));
}

// The body is exactly Content-Length bytes however it arrives: with the head, after it, or
// in pieces that cross the 4096-byte receives. Bytes past it end the JSON (one read too
// many would take one), and the closing brace is its last byte (one too few would lose it).
TEST_F(GatewayRouting, BodyIsExactlyItsContentLength) {
    // The body is 32 bytes plus the padding: 32, 4122 and 9032 bytes, so it fits one receive, runs
    // past 4096, or needs at least three.
    for (const size_t pad : {size_t{0}, size_t{4090}, size_t{9000}}) {
        const std::string body = "{\"model\":\"nosuchmodel\",\"pad\":\"" + std::string(pad, 'p') + "\"}";
        const std::string head = "DELETE /api/delete HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        const std::string trailing = "}]garbage";
        // Each inner list is one request, sent piece by piece. In the third the body is cut in
        // three, with the remainder of the division in the last piece: 32 bytes split into 10, 10
        // and 12. The fourth holds back just the closing brace.
        const std::vector<std::vector<std::string>> deliveries = {
            {head + body + trailing},
            {head, body + trailing},
            {head + body.substr(0, body.size() / 3), body.substr(body.size() / 3, body.size() / 3),
             body.substr(2 * (body.size() / 3)) + trailing},
            {head + body.substr(0, body.size() - 1), body.substr(body.size() - 1) + trailing},
        };
        for (size_t d = 0; d < deliveries.size(); ++d) {
            auto s = platform::connect_tcp("127.0.0.1", gw.port());
            ASSERT_TRUE(s);
            // Turns off the joining of small writes, so that each piece leaves at once; the pause
            // after it gives the server time to receive it by itself.
            ASSERT_TRUE(s->set_no_delay(true));
            (void)s->set_receive_timeout(std::chrono::milliseconds(10000));
            for (const auto& piece : deliveries[d]) {
                ASSERT_TRUE(s->send_all(piece));
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            std::string raw;
            char buf[4096];
            while (auto n = s->receive(buf, sizeof buf)) {
                if (*n == 0) break;
                raw.append(buf, *n);
            }
            const HttpReply r = testing::parse_reply(raw);
            // 404 with the name in it means that the body parsed and the model was looked up; a
            // body cut wrongly would stop at 400.
            EXPECT_EQ(r.status, 404) << "pad " << pad << ", delivery " << d << ": " << r.body;
            EXPECT_NE(r.body.find("nosuchmodel"), std::string::npos) << r.body;
        }
    }
}

TEST_F(GatewayRouting, FixedRepliesByteForByte) {
    EXPECT_EQ(gw.send(make_request("OPTIONS", "/anything")).raw, kPreflightReply);
    // Pins the lengths of the fixed texts, so an edit that changes one of them has to be repeated
    // here.
    EXPECT_EQ(kPreflightReply.size(), 289u);
    EXPECT_EQ(kEventStreamHead.size(), 128u);
    EXPECT_EQ(kJsonLinesHead.size(), 131u);
    EXPECT_EQ(kAnthropicAuthBody.size(), 140u);
    EXPECT_EQ(kOpenAiAuthBody.size(), 150u);
    const HttpReply health = gw.get("/health");
    EXPECT_EQ(health.raw,
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: "
              "35\r\nConnection: close\r\n\r\n{\"status\":\"ok\",\"engine\":\"halvoren\"}");
    EXPECT_EQ(gw.get("/api/version").body, kVersionBody);
    // The page carries its own length and no CORS header.
    const HttpReply page = gw.get("/?desktop=1");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.head.find("Content-Length: " + std::to_string(index_html().size())), std::string::npos);
    EXPECT_EQ(page.head.find("Access-Control-Allow-Origin"), std::string::npos);
    EXPECT_NE(page.head.find("\r\nContent-Security-Policy: default-src 'none'; script-src 'sha256-"), std::string::npos);
    // The line above looks at the start of the policy; this one wants the header to hold the
    // page's whole policy, with line ends on both sides so that nothing may precede or follow it.
    EXPECT_NE(page.head.find(std::string("\r\nContent-Security-Policy: ") + std::string(index_content_security_policy()) +
                             "\r\n"),
              std::string::npos);
    EXPECT_EQ(page.body, index_html());
}

TEST_F(GatewayRouting, UnknownRoutesAnswer404InTheirFamilysShape) {
    const std::string ollama = ollama_error_body("endpoint not found");
    // Method and path match by exact case, hence "/API/TAGS" and "get". A known path with another
    // method is also 404, not 405. The body depends on the path: the /api/ paths tried here answer
    // in Ollama's form, except those under /api/studio/ and /api/models/, and the rest with the
    // common text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {make_request("GET", "/API/TAGS"), std::string(kNotFoundBody)},
        {make_request("PUT", "/api/tags"), ollama},
        {make_request("PUT", "/health"), std::string(kNotFoundBody)},
        {make_request("GET", "/v1/nothing"), std::string(kNotFoundBody)},
        {make_request("POST", "/health"), std::string(kNotFoundBody)},
        {make_request("get", "/health"), std::string(kNotFoundBody)},
        // Ollama's routes that are not served answer as Ollama's clients read errors.
        {make_request("POST", "/api/pull", R"({"model":"x"})"), ollama},
        {make_request("POST", "/api/copy", R"({"source":"a","destination":"b"})"), ollama},
        // The page's own routes keep the shape the page reads.
        {make_request("GET", "/api/studio/nothing"), std::string(kNotFoundBody)},
        {make_request("GET", "/api/models/nothing"), std::string(kNotFoundBody)},
    };
    for (const auto& [req, body] : cases) {
        const HttpReply r = gw.send(req);
        EXPECT_EQ(r.status, 404) << req;
        EXPECT_EQ(r.body, body) << req;
    }
    // A query takes no part in routing.
    EXPECT_EQ(gw.get("/api/tags?x=1").status, 200);
}

// HEAD gets the reply GET gets, refusals included, without its body: the same head where
// the reply is fixed, the same status and type where it changes from one request to the next.
TEST_F(GatewayRouting, HeadAnswersAsGetWithoutTheBody) {
    struct Case {
        std::string target;
        std::string extra_headers;
        // True where two requests in a row get the same bytes, which allows the heads to be
        // compared whole.
        bool fixed;
    };
    const std::vector<Case> cases = {
        {"/", "", true},
        {"/index.html", "", true},
        {"/health", "", true},
        {"/api/version", "", true},
        {"/api/tags", "", true},
        {"/api/ps", "", true},
        {"/v1/models", "", true},
        {"/v1/models/none", "", true},
        {"/api/studio/memory", "", true},
        {"/api/studio/projects", "", true},
        {"/no/such/route", "", true},
        {"/health", "Origin: http://evil.example\r\n", true},
        {"/api/status", "", false},
        {"/metrics", "", false},
        {"/api/models/local", "", false},
    };
    // Returns the whole header line, name included, or an empty string when there is none. Two
    // characters are skipped to step over the line end that was matched. For the last header the
    // inner find gives npos, and substr then runs to the end of the head.
    auto header = [](const std::string& head, std::string_view name) {
        const size_t at = head.find(fmt::format("\r\n{}: ", name));
        return at == std::string::npos ? std::string() : head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    };
    for (const auto& c : cases) {
        const HttpReply get = gw.send(make_request("GET", c.target, {}, c.extra_headers));
        const HttpReply head = gw.send(make_request("HEAD", c.target, {}, c.extra_headers));
        ASSERT_FALSE(get.body.empty()) << c.target;
        EXPECT_EQ(head.raw, head.head + "\r\n\r\n") << c.target;
        EXPECT_EQ(head.status, get.status) << c.target;
        if (c.fixed) {
            // This takes in Content-Length: HEAD announces the size of the body it leaves out.
            EXPECT_EQ(head.head, get.head) << c.target;
        } else {
            // The body may have changed size between the two requests, so the length has to be
            // there but is not compared.
            EXPECT_EQ(header(head.head, "Content-Type"), header(get.head, "Content-Type")) << c.target;
            EXPECT_NE(header(head.head, "Content-Length"), "") << c.target;
        }
    }
}

TEST_F(GatewayRouting, DeleteBodies) {
    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    // A name counts when it is a string that is not blank: spaces, numbers and arrays are passed
    // over, so "model" 7 gives way to "name" and the lookup ends in 404. The whole document is
    // parsed first, which is why 1e400, beyond the range of a double, fails the request though
    // "name" is fine.
    const std::vector<Case> cases = {
        {"[]", 400, "{\"error\":\"missing string field `model` or `name`\"}"},
        {"{}", 400, "{\"error\":\"missing string field `model` or `name`\"}"},
        {"{\"model\":\"  \"}", 400, "{\"error\":\"missing string field `model` or `name`\"}"},
        {"{\"path\":1,\"model\":[]}", 400, "{\"error\":\"missing string field `model` or `name`\"}"},
        {"{\"model\":7,\"name\":\"nosuchmodel\"}", 404, ""},
        {"{", 400, "{\"error\":\"JSON parse error: expected object string key at byte 1\"}"},
        {"{\"name\":\"x\",\"n\":1e400}", 400, "{\"error\":\"JSON parse error: number out of range\"}"},
    };
    for (const auto& c : cases) {
        const HttpReply r = gw.send(make_request("DELETE", "/api/delete", c.body));
        EXPECT_EQ(r.status, c.status) << c.body;
        if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply) << c.body;
    }
}

TEST_F(GatewayRouting, HostAndOriginChecks) {
    struct Case {
        std::string headers;
        int status;
    };
    // Without a Host the request passes. With one, the name must be loopback as a whole, so
    // 127.0.0.1.evil.example fails, and the port must be digits. An Origin may use http or https
    // and another port, as long as its host is loopback; "null" is refused.
    const std::vector<Case> cases = {
        {"", 200},
        {"Host: localhost:8080\r\n", 200},
        {"Host: [::1]:11434\r\n", 200},
        {"Host: 127.0.0.1\r\n", 200},
        {"Host: evil.example\r\n", 403},
        {"Host: 127.0.0.1.evil.example\r\n", 403},
        {"Host: localhost:80x\r\n", 403},
        {"Host: 127.0.0.1:9\r\nOrigin: http://localhost:3000\r\n", 200},
        {"Host: 127.0.0.1:9\r\nOrigin: https://[::1]\r\n", 200},
        {"Host: 127.0.0.1:9\r\nOrigin: http://127.0.0.1:9\r\n", 200},
        {"Host: 127.0.0.1:9\r\nOrigin: http://evil.example\r\n", 403},
        {"Host: 127.0.0.1:9\r\nOrigin: null\r\n", 403},
    };
    for (const auto& c : cases) {
        const std::string req = "GET /health HTTP/1.1\r\n" + c.headers + "\r\n";
        const HttpReply r = gw.send(req);
        EXPECT_EQ(r.status, c.status) << c.headers;
        if (c.status == 403) {
            // The table mixes both kinds of refusal and does not say which check speaks, so either
            // text will do.
            EXPECT_TRUE(r.body == kHostNotAllowedBody || r.body == kOriginNotAllowedBody) << r.body;
        }
    }
    // A foreign preflight is refused too: the check comes before it.
    const HttpReply pre = gw.send("OPTIONS /v1/chat/completions HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n");
    EXPECT_EQ(pre.status, 403);
    EXPECT_EQ(pre.body, kOriginNotAllowedBody);
    const HttpReply host = gw.send("OPTIONS / HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(host.body, kHostNotAllowedBody);
}

// The studio's private routes answer only clients without an Origin and the gateway's own
// page; the compatible API keeps the loopback rule.
TEST_F(GatewayRouting, StudioRoutesAnswerOnlyTheGatewaysOwnPage) {
    struct Case {
        std::string request;
        int status;
    };
    // Port 9 is not the port the gateway listens on. What counts is that Origin and Host agree as
    // sent, not that they name the real port.
    const auto get = [](std::string_view path, std::string_view origin) {
        return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:9\r\n{}\r\n", path, origin);
    };
    const std::vector<Case> cases = {
        {get("/api/studio/projects", ""), 200},
        {get("/api/studio/projects", "Origin: http://127.0.0.1:9\r\n"), 200},
        {get("/api/studio/memory", "Origin: http://127.0.0.1:9\r\n"), 200},
        {get("/api/studio/projects", "Origin: http://127.0.0.1:18777\r\n"), 403},
        {get("/api/studio/memory", "Origin: http://localhost:9\r\n"), 403},
        {get("/api/studio/memory", "Origin: https://127.0.0.1:9\r\n"), 403},
        {get("/api/studio/memory", "Origin: http://127.0.0.1:9.evil\r\n"), 403},
        {"POST /api/studio/memory HTTP/1.1\r\nHost: 127.0.0.1:9\r\nOrigin: http://127.0.0.1:18777\r\n"
         "Content-Length: 2\r\n\r\n{}",
         403},
        {"OPTIONS /api/studio/memory HTTP/1.1\r\nHost: 127.0.0.1:9\r\nOrigin: http://127.0.0.1:18777\r\n\r\n", 403},
        {"GET /api/studio/memory HTTP/1.1\r\nOrigin: http://127.0.0.1:9\r\n\r\n", 403},  // no Host to match
        // The API routes keep accepting other loopback pages.
        {get("/v1/models", "Origin: http://127.0.0.1:18777\r\n"), 200},
        {get("/api/tags", "Origin: http://localhost:3000\r\n"), 200},
    };
    for (const auto& c : cases) {
        const HttpReply r = gw.send(c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        // No case here sends a foreign Host, so a 403 has to carry the Origin text.
        if (c.status == 403) EXPECT_EQ(r.body, kOriginNotAllowedBody) << c.request;
    }
}

TEST(GatewayOrigins, ListedOriginsPass) {
    ModelsDirScope models;
    GatewayHarness gw;
    GatewayExtras extras;
    extras.allowed_origins = std::vector<std::string>{"https://app.example"};
    gw.start({}, std::move(extras));
    EXPECT_EQ(gw.send("GET /health HTTP/1.1\r\nOrigin: https://app.example\r\n\r\n").status, 200);
    // The listed origin is compared whole: having it as a prefix is not enough.
    EXPECT_EQ(gw.send("GET /health HTTP/1.1\r\nOrigin: https://app.example.evil\r\n\r\n").status, 403);
    // A listed origin is another site all the same: the studio's routes refuse it.
    EXPECT_EQ(gw.send("GET /api/studio/projects HTTP/1.1\r\nOrigin: https://app.example\r\n\r\n").status, 403);
}

TEST(GatewayKeys, KeyRulesOnProtectedRoutes) {
    ModelsDirScope models;
    GatewayHarness gw;
    ServerConfig config;
    // A key in the config switches the check on; the other tests here set none.
    config.api_key = "s3cret";
    gw.start(config);
    struct Case {
        std::string method, path, headers;
        int status;
        std::string_view body;  // empty: not checked
    };
    const std::string ollama = ollama_error_body(kOpenAiAuthMessage);
    // The Authorization header decides when it is there, before or after x-api-key, so a wrong one
    // is not rescued by a good key. Its scheme may be "Bearer" or "bearer", but not "BEARER".
    // Among several x-api-key headers the first that is not empty counts. A key one character
    // short or long fails. The check comes before routing, so /v1/unknown is 401 instead of 404,
    // while status, health and preflights need no key.
    const std::vector<Case> cases = {
        {"GET", "/api/tags", "Authorization: Bearer s3cret\r\n", 200, ""},
        {"GET", "/api/tags", "authorization: bearer s3cret\r\n", 200, ""},
        {"GET", "/api/tags", "Authorization: BEARER s3cret\r\n", 401, ollama},
        {"GET", "/api/tags", "x-api-key: s3cret\r\n", 200, ""},
        {"GET", "/api/tags", "Authorization: Bearer wrong\r\nx-api-key: s3cret\r\n", 401, ollama},
        {"GET", "/api/tags", "x-api-key: s3cret\r\nAuthorization: Bearer wrong\r\n", 401, ollama},
        {"GET", "/api/tags", "x-api-key: \r\nx-api-key: s3cret\r\n", 200, ""},
        {"GET", "/api/tags", "x-api-key: s3cret\r\nx-api-key: wrong\r\n", 200, ""},
        {"GET", "/api/tags", "x-api-key: s3cre\r\n", 401, ollama},
        {"GET", "/api/tags", "x-api-key: s3cret!\r\n", 401, ollama},
        {"POST", "/v1/messages", "", 401, kAnthropicAuthBody},
        {"POST", "/v1/messages/count_tokens", "", 401, kAnthropicAuthBody},
        {"POST", "/v1/chat/completions", "", 401, kOpenAiAuthBody},
        {"POST", "/api/studio/projects/sync", "", 401, kOpenAiAuthBody},
        {"GET", "/api/studio/memory", "", 401, kOpenAiAuthBody},
        {"GET", "/v1/unknown", "", 401, kOpenAiAuthBody},
        {"POST", "/api/chat", "", 401, ollama},
        {"GET", "/api/status", "", 200, ""},
        {"GET", "/health", "", 200, ""},
        {"OPTIONS", "/v1/chat/completions", "", 204, ""},
    };
    for (const auto& c : cases) {
        const HttpReply r = gw.send(make_request(c.method, c.path, "", c.headers));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.headers;
        if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.path;
    }
}

TEST(GatewayRequestParsing, HeadFields) {
    // Spaces and tabs in a row separate the words of the first line, and a fourth word is ignored.
    // Header values are trimmed, a line without a colon is skipped, names match in capitals too,
    // and leading zeros do not make the length octal: 0012 is 12.
    auto r = parse_head("POST  /v1/x?y=1 \t HTTP/1.1 extra\r\nHost:  h \r\nno colon line\r\nCONTENT-LENGTH: 0012");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->target, "/v1/x?y=1");
    EXPECT_EQ(r->route_path(), "/v1/x");
    EXPECT_EQ(r->content_length, 12u);
    EXPECT_EQ(r->host, "h");
    // 2^64 - 1 is the last value that fits; one more is refused instead of wrapping round to 0.
    EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
    EXPECT_FALSE(parse_content_length("18446744073709551616"));
}

}  // namespace
}  // namespace halvoren

namespace halvoren {
namespace {

// The whole head must arrive within the read time-out, however slowly it trickles in.
TEST(GatewayTimeouts, TricklingHeadIsCutOff) {
    testing::ModelsDirScope models;
    testing::GatewayHarness gw;
    ServerConfig config;
    // Short enough to expire during the loop, and longer than the 100 ms between bytes, so that no
    // single receive on the server should time out by itself.
    config.read_timeout = std::chrono::milliseconds(300);
    gw.start(config);
    auto s = platform::connect_tcp("127.0.0.1", gw.port());
    ASSERT_TRUE(s);
    const auto start = std::chrono::steady_clock::now();
    std::string raw;
    bool closed = false;
    // At most 40 rounds of 100 ms, about 4 seconds, so a server that never hangs up fails the test
    // instead of blocking it.
    for (int i = 0; i < 40 && !closed; ++i) {
        if (!s->send_all("X")) break;
        (void)s->set_receive_timeout(std::chrono::milliseconds(100));
        char buf[256];
        auto n = s->receive(buf, sizeof buf);
        if (n && *n == 0) closed = true;
        if (n && *n > 0) raw.append(buf, *n);
        // A time-out on this side means that the server is still reading; another error, such as a
        // reset, counts as closed.
        if (!n && !platform::is_timeout_error(n.error())) closed = true;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_EQ(raw, "");  // a timed-out receive gets no reply
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_EQ(gw.get("/health").status, 200);
}

TEST(StreamFrames, RequestFaultsKeepTheirOwnText) {
    // In a stream frame an http() error keeps its bare text and is typed invalid_request_error,
    // where a compute error gets a prefix and a server-side type.
    const RuntimeError fault = RuntimeError::http("image refused");
    EXPECT_EQ(stream_error_frame(ApiFamily::OpenAi, fault),
              "data: {\"error\":{\"message\":\"image refused\",\"type\":\"invalid_request_error\"}}\n\n");
    EXPECT_EQ(stream_error_frame(ApiFamily::Anthropic, fault),
              "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":"
              "\"image refused\"}}\n\n");
    EXPECT_EQ(stream_error_frame(ApiFamily::Ollama, fault), "{\"error\":\"image refused\"}\n");
    // At most one frame per connection, and none before a stream head.
    auto pair = platform::socket_pair();
    ASSERT_TRUE(pair);
    HttpConnection conn(std::move(pair->first));
    // Succeeds without writing: no head has gone out, so reply_started() stays false.
    EXPECT_TRUE(write_stream_error_frame(conn, fault));
    EXPECT_FALSE(conn.reply_started());
    StreamWriter w(conn, ApiFamily::Ollama);
    // No start() is called: the first line sends the stream head ahead of itself, as the bytes at
    // the end show.
    ASSERT_TRUE(w.json_line("{}"));
    ASSERT_TRUE(w.error_frame(fault));
    // Reports success but adds nothing; the comparison below holds one frame.
    ASSERT_TRUE(w.error_frame(fault));
    // Ends the stream, so that the loop below sees a receive of 0 bytes instead of waiting for
    // more.
    conn.socket().close();
    std::string raw;
    char buf[1024];
    while (auto n = pair->second.receive(buf, sizeof buf)) {
        if (*n == 0) break;
        raw.append(buf, *n);
    }
    EXPECT_EQ(raw, std::string(kJsonLinesHead) + "{}\n{\"error\":\"image refused\"}\n");
}

TEST(ReplyWriters, LengthsCountBytes) {
    auto pair = platform::socket_pair();
    ASSERT_TRUE(pair);
    {
        // The block ends the connection's life and with it the socket, which lets the read loop
        // below finish.
        HttpConnection conn(std::move(pair->first));
        // One character in two bytes of UTF-8, so a count of characters would give 1 where 2 is
        // expected.
        ASSERT_TRUE(write_json_response(conn, 200, "OK", "\xC3\xA9"));
        ASSERT_TRUE(write_json_response(conn, 204, "No Content", ""));
    }
    std::string raw;
    char buf[1024];
    while (auto n = pair->second.receive(buf, sizeof buf)) {
        if (*n == 0) break;
        raw.append(buf, *n);
    }
    EXPECT_NE(raw.find("Content-Length: 2\r\nConnection: close\r\n\r\n\xC3\xA9HTTP/1.1 204"), std::string::npos);
    EXPECT_TRUE(raw.ends_with("Content-Length: 0\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(ErrorReply::from_error(RuntimeError::io(platform::OsError{5, "x"})).message.rfind("I/O error: ", 0), 0u);
}

}  // namespace
}  // namespace halvoren

namespace halvoren {
namespace {

// Reads to the close. A receive that fails or gets nothing for 10 seconds also ends the loop, and
// what has come in so far is returned.
std::string read_all(platform::Socket& s) {
    (void)s.set_receive_timeout(std::chrono::milliseconds(10000));
    std::string raw;
    char buf[4096];
    while (auto n = s.receive(buf, sizeof buf)) {
        if (*n == 0) break;
        raw.append(buf, *n);
    }
    return raw;
}

// Polls for about 5 seconds and returns either way; a condition that never came true has to be
// caught by the checks after the call.
template <typename Done>
void wait_until(Done done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Past 256 connections, and past 256 MiB of bodies being read at once, the answer is 503.
TEST(GatewayBounds, ConnectionsAndBodyBytes) {
    testing::ModelsDirScope models;
    testing::GatewayHarness gw;
    gw.start();
    {
        // Keeps the connections open to the end of the block; closing them is what gives the bytes
        // back.
        std::vector<platform::Socket> held;
        // Ten bodies of 24 MiB announced and not yet sent hold 240 MiB of the bound.
        for (int i = 0; i < 10; ++i) {
            auto s = platform::connect_tcp("127.0.0.1", gw.port());
            ASSERT_TRUE(s);
            ASSERT_TRUE(s->send_all("POST /v1/embeddings HTTP/1.1\r\nContent-Length: 25165824\r\n\r\n"));
            held.push_back(std::move(*s));
        }
        // The announced length is counted while the body is still to come, so the test waits for
        // the full 240 MiB before it goes over.
        wait_until([&] { return gw.state().body_bytes_in_flight.load() >= 10ull * 25165824; });
        // An eleventh body would bring the total to 264 MiB, past 256.
        auto extra = platform::connect_tcp("127.0.0.1", gw.port());
        ASSERT_TRUE(extra);
        ASSERT_TRUE(extra->send_all("POST /v1/embeddings HTTP/1.1\r\nContent-Length: 25165824\r\n\r\n"));
        const auto busy = testing::parse_reply(read_all(*extra));
        EXPECT_EQ(busy.status, 503);
        EXPECT_EQ(busy.body, kServerBusyBody);
        // Small bodies still pass.
        EXPECT_EQ(gw.post("/api/show", "{}").status, 200);
    }
    // The server notices the closed sockets in its own time. Starting the second part with places
    // still taken would upset its count.
    wait_until([&] { return gw.state().connections.load() == 0; });
    EXPECT_EQ(gw.state().body_bytes_in_flight.load(), 0u);
    {
        // 256 whole requests waiting in their handler for the runtime lock fill every place.
        auto lock = gw.state().runtime->hold();
        // Declared after the lock, so the sockets close first and the lock is released after them.
        std::vector<platform::Socket> waiting;
        for (uint64_t i = 0; i < kMaxConnections; ++i) {
            auto s = platform::connect_tcp("127.0.0.1", gw.port());
            ASSERT_TRUE(s);
            ASSERT_TRUE(s->send_all(make_request("GET", "/v1/models")));
            waiting.push_back(std::move(*s));
        }
        // Both halves matter: each place is taken, and no request is still being read. An
        // unfinished reader could be dropped to make room, and the next client would get in
        // instead of being refused.
        wait_until([&] { return gw.state().connections.load() == kMaxConnections && gw.state().unfinished.count() == 0; });
        const auto refused = gw.get("/health");
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.body, kServerBusyBody);
    }
    wait_until([&] { return gw.state().connections.load() == 0; });
    EXPECT_EQ(gw.get("/health").status, 200);
}

// Slow senders: 300 sockets that never finish their head, or their body, do not shut out
// a client whose request is whole. The oldest readers are dropped first.
TEST(GatewayBounds, SlowSendersDoNotHoldThePlacesOfWholeRequests) {
    testing::ModelsDirScope models;
    testing::GatewayHarness gw;
    gw.start();  // the default 30 s read time-out: nobody times out during the test
    std::vector<platform::Socket> slow;
    // 300 is more than the 256 places, so some of these have to be dropped.
    for (int i = 0; i < 300; ++i) {
        auto s = platform::connect_tcp("127.0.0.1", gw.port());
        ASSERT_TRUE(s);
        // Every other one is a head cut in the middle, the rest a body announced and not sent.
        ASSERT_TRUE(s->send_all(i % 2 == 0 ? std::string("GET /health HTTP/1.1\r\nX-Slow: 1\r\n")
                                           : std::string("POST /v1/embeddings HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{")));
        slow.push_back(std::move(*s));
    }
    wait_until([&] { return gw.state().connections.load() <= kMaxUnfinishedReads; });
    for (int i = 0; i < 5; ++i) {
        const HttpReply health = gw.get("/health");
        EXPECT_EQ(health.status, 200) << health.raw;
        EXPECT_EQ(health.body, kHealthBody);
    }
    EXPECT_LE(gw.state().unfinished.count(), kMaxUnfinishedReads);
    // The first sockets were dropped (the server closed them, or reset them when it had not
    // read their bytes yet), the last are still read.
    char byte = 0;
    (void)slow.front().set_receive_timeout(std::chrono::milliseconds(2000));
    // A receive of 0 bytes is a close; a reset shows up as an error. A time-out is neither and
    // fails the check: it means that the socket is still open.
    auto first = slow.front().receive(&byte, 1);
    EXPECT_TRUE(first.has_value() ? *first == 0 : platform::is_connection_closed_error(first.error()))
        << "the oldest slow socket is still held";
    EXPECT_FALSE(slow.back().peer_closed()) << "the newest slow socket was dropped";
}

// A body trickled in is dropped at its deadline with 408, and its place is freed.
TEST(GatewayBounds, ATrickledBodyEndsWith408AtItsDeadline) {
    testing::ModelsDirScope models;
    testing::GatewayHarness gw;
    ServerConfig config;
    // At about ten bytes a second the 1000 announced would take 100 seconds, so the deadline of
    // 700 ms comes first.
    config.read_timeout = std::chrono::milliseconds(700);
    gw.start(config);
    auto s = platform::connect_tcp("127.0.0.1", gw.port());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->send_all("POST /api/chat HTTP/1.1\r\nContent-Length: 1000\r\n\r\n"));
    (void)s->set_receive_timeout(std::chrono::milliseconds(100));
    // One byte every 100 ms keeps every single receive within the time-out.
    std::string raw;
    const auto start = std::chrono::steady_clock::now();
    // The loop stops by itself after 4 seconds; the bound of 3 seconds below tells a real cut-off
    // from the loop running out.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(4)) {
        if (!s->send_all("{")) break;
        char buf[4096];
        auto n = s->receive(buf, sizeof buf);
        if (n && *n == 0) break;
        if (n) raw.append(buf, *n);
    }
    const HttpReply r = testing::parse_reply(raw);
    EXPECT_EQ(r.status, 408) << raw;
    EXPECT_EQ(r.body, ollama_error_body(kBodyTimeoutMessage));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The reply can arrive before its handler has finished, so the counters get time to fall
    // before they are compared with 0.
    wait_until([&] { return gw.state().connections.load() == 0; });
    EXPECT_EQ(gw.state().connections.load(), 0u);
    EXPECT_EQ(gw.state().unfinished.count(), 0u);
    EXPECT_EQ(gw.state().body_bytes_in_flight.load(), 0u);
}

}  // namespace
}  // namespace halvoren
