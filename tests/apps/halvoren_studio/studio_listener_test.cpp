// The loopback listener: the preferred port, the fallback, and the failures, with a
// stand-in binder; and once on real sockets with port 11434 taken.
#include "apps/halvoren_studio/studio_listener.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace halvoren {
namespace {

struct Binder {
    std::vector<uint16_t> asked;
    // What each bind answers, in order: a real listener on a free port, an error, or a
    // listener whose port could not be read.
    enum Answer { Real, Busy, Unreadable };
    std::vector<Answer> answers;

    std::expected<platform::TcpListener, platform::OsError> operator()(uint16_t port) {
        asked.push_back(port);
        const Answer a = answers.at(asked.size() - 1);
        if (a == Busy) return std::unexpected(platform::OsError{EADDRINUSE, "bind 127.0.0.1:" + std::to_string(port)});
        if (a == Unreadable) return platform::TcpListener{};
        return platform::TcpListener::bind("127.0.0.1", 0);
    }
};

std::expected<StudioListener, std::string> bind_with(Binder& b) {
    return bind_studio_listener([&b](uint16_t port) { return b(port); });
}

TEST(StudioListener, PreferredPortFirst) {
    Binder b{{}, {Binder::Real}};
    auto got = bind_with(b);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->port, 11434);  // as bound, whatever the stand-in's socket says
    EXPECT_EQ(b.asked, (std::vector<uint16_t>{11434}));
    EXPECT_EQ(studio_start_line(*got), "halvoren_studio: serving http://127.0.0.1:11434/");
}

TEST(StudioListener, FallbackTakesTheBoundPort) {
    Binder b{{}, {Binder::Busy, Binder::Real}};
    auto got = bind_with(b);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(b.asked, (std::vector<uint16_t>{11434, 0}));
    EXPECT_NE(got->port, 0);
    EXPECT_EQ(got->port, got->listener.port());
    // The address the page and the user find, and why it is not 11434.
    const std::string refusal = platform::OsError{EADDRINUSE, "bind 127.0.0.1:11434"}.message();
    EXPECT_EQ(studio_start_line(*got), "halvoren_studio: serving http://127.0.0.1:" + std::to_string(got->port) +
                                           "/ (port 11434 is taken: " + refusal + ")");
}

TEST(StudioListener, Failures) {
    Binder both{{}, {Binder::Busy, Binder::Busy}};
    auto failed = bind_with(both);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("failed to bind local loopback port: ", 0), 0u) << failed.error();
    EXPECT_NE(failed.error().find("bind 127.0.0.1:0"), std::string::npos) << failed.error();

    // A fallback whose port cannot be read must not send the page to 11434.
    Binder unreadable{{}, {Binder::Busy, Binder::Unreadable}};
    auto refused = bind_with(unreadable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "failed to bind local loopback port");
}

TEST(StudioListener, TakenPreferredPortGivesAnEphemeralOne) {
    // Held here, or already held by another program: taken either way.
    auto holder = platform::TcpListener::bind("127.0.0.1", kStudioPreferredPort);
    auto got = bind_studio_listener();
    ASSERT_TRUE(got) << got.error();
    EXPECT_NE(got->port, kStudioPreferredPort);
    EXPECT_EQ(got->port, got->listener.port());
    EXPECT_TRUE(platform::connect_tcp("127.0.0.1", got->port));
}

}  // namespace
}  // namespace halvoren
