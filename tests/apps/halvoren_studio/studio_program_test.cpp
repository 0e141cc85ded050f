// The built halvoren_studio program in a private X session with openbox: the window as the
// window manager sees it, the start-up model, and the two ways out (the window manager's
// close request and the page's close button), each ending the process with status 0 at
// once, a request in flight or not, with the port released and no process left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <optional>
#include <thread>

#include "apps/halvoren_studio/studio_arguments.h"
#include "pelmora/pelmora.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "tests/apps/halvoren_studio/studio_fixture.h"
#include "tests/apps/halvoren_studio/x_tools.h"
#include "tests/support/shared_models.h"

namespace halvoren {
namespace {

using namespace std::chrono_literals;

// One run of the program, leading a process group of its own (the web view's helper
// processes join it); its standard error goes to `err_file` when one is named.
class StudioProcess {
public:
    explicit StudioProcess(const std::vector<std::string>& arguments, const std::string& err_file = {}) {
        std::vector<std::string> argv = {HALVOREN_STUDIO_BINARY};
        // The shell becomes the program (exec), so the process is the program's.
        if (!err_file.empty()) argv = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", err_file, HALVOREN_STUDIO_BINARY};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto child = platform::ChildProcess::spawn(argv);
        EXPECT_TRUE(child) << child.error().message();
        if (child) child_ = std::move(*child);
        pid_ = child_.pid();
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // The gateway's port, once it listens.
    std::optional<uint16_t> port() {
        std::optional<uint16_t> found;
        (void)testing::wait_until(
            [&] {
                auto ports = testing::listening_ports(pid_);
                if (ports.size() == 1) found = ports[0];
                return found.has_value();
            },
            20s);
        return found;
    }

    // The exit status when the process ends within the limit.
    std::optional<platform::ExitStatus> wait_for_exit(std::chrono::milliseconds limit) {
        std::optional<platform::ExitStatus> status;
        (void)testing::wait_until(
            [&] {
                auto s = child_.try_wait();
                if (s && *s) status = **s;
                return status.has_value();
            },
            limit);
        return status;
    }

    // Once the program has ended: none of its group holds its port, and soon no process of
    // the group runs at all (the web view's helpers end after the program).
    void expect_nothing_left(uint16_t port) {
        EXPECT_TRUE(testing::group_members_listening(pid_, port).empty());
        EXPECT_TRUE(testing::wait_until([&] { return testing::live_group_members(pid_).empty(); }, 10s))
            << testing::live_group_members(pid_).size() << " processes left";
    }

private:
    platform::ChildProcess child_;
    pid_t pid_ = -1;
};

std::string curl(const std::string& url) {
    platform::RunOptions options;
    options.time_limit = 20s;
    auto out = platform::run_process({"curl", "-s", "--max-time", "10", url}, options);
    return out ? out->stdout_text : std::string();
}


// Alt+F4 on the window: the program ends with status 0 and leaves nothing behind.
void close_with_the_window_manager(StudioProcess& studio, unsigned long window, uint16_t port) {
    // A key sent while the window manager is still settling focus can be lost on a busy
    // machine: the request is sent again, each time to a window that has not yet ended.
    std::optional<platform::ExitStatus> exit;
    for (int attempt = 0; attempt < 3 && !exit; ++attempt) {
        testing::xdotool({"windowactivate", "--sync", std::to_string(window)});
        testing::xdotool({"key", "--clearmodifiers", "alt+F4"});
        exit = studio.wait_for_exit(15s);
    }
    ASSERT_TRUE(exit) << "still running after the close request";
    EXPECT_TRUE(exit->success()) << "exit " << exit->exit_code.value_or(-1) << " signal " << exit->signal;
    studio.expect_nothing_left(port);
}

class StudioProgram : public testing::StudioFixture {};

TEST_F(StudioProgram, WindowAsTheWindowManagerSeesItAndItsCloseRequest) {
    StudioProcess studio({});
    const auto window = testing::find_studio_window(studio.pid(), 30s);
    ASSERT_TRUE(window) << "no studio window";
    const auto port = studio.port();
    ASSERT_TRUE(port);

    EXPECT_NE(testing::window_property(*window, "_NET_WM_NAME").find("= \"Halvoren Studio\""), std::string::npos);
    EXPECT_NE(testing::window_property(*window, "WM_NAME").find("= \"Halvoren Studio\""), std::string::npos);
    const auto g = testing::window_geometry(*window);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 1280);
    EXPECT_EQ(g->height, 820);
    const std::string hints = testing::window_property(*window, "WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("program specified minimum size: 820 by 560"), std::string::npos) << hints;
    EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
    // No decorations asked of the window manager, and none drawn by it.
    EXPECT_NE(testing::window_property(*window, "_MOTIF_WM_HINTS").find("= 0x2, 0x0,"), std::string::npos);
    EXPECT_NE(testing::window_property(*window, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos);
    EXPECT_NE(testing::window_property(*window, "_NET_WM_ICON").find("Icon (32 x 32)"), std::string::npos);
    EXPECT_NE(curl("http://127.0.0.1:" + std::to_string(*port) + "/health").find("ok"), std::string::npos);

    // The window manager's close (Alt+F4 in openbox).
    close_with_the_window_manager(studio, *window, *port);
}

TEST_F(StudioProgram, PageCloseEndsTheProcessWithARequestInFlight) {
    StudioProcess studio({});
    const auto window = testing::find_studio_window(studio.pid(), 30s);
    ASSERT_TRUE(window);
    const auto port = studio.port();
    ASSERT_TRUE(port);

    // A request whose body never comes: its connection thread waits up to the 30 s read
    // time-out for it.
    auto client = platform::connect_tcp("127.0.0.1", *port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_all("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Content-Type: application/json\r\nContent-Length: 4000\r\n\r\n{\"model\":"));

    // The page's close button, at the right end of its title bar; pressed until the page
    // has loaded and answers it.
    const auto start = std::chrono::steady_clock::now();
    std::optional<platform::ExitStatus> status;
    while (!status && std::chrono::steady_clock::now() - start < 25s) {
        if (!testing::window_exists(*window)) {
            status = studio.wait_for_exit(15s);  // closing: the window went first
            break;
        }
        const auto g = testing::window_geometry(*window);
        if (!g) continue;
        testing::xdotool({"mousemove", std::to_string(g->x + g->width - 24), std::to_string(g->y + 16)});
        testing::xdotool({"click", "1"});
        status = studio.wait_for_exit(700ms);
    }
    ASSERT_TRUE(status) << "still running after pressing the page's close button";
    EXPECT_TRUE(status->success()) << "exit " << status->exit_code.value_or(-1) << " signal " << status->signal;
    // The request was not answered: the process ended under it.
    char buf[256];
    auto got = client->receive(buf, sizeof buf);
    EXPECT_TRUE(!got || *got == 0) << std::string(buf, got ? *got : 0);
    studio.expect_nothing_left(*port);
}

// The start-up model by profile; one that does not load (not a model, not there) is said on
// standard error and in the status the page's model bar shows, and the window opens all the
// same.
TEST_F(StudioProgram, StartUpModel) {
    HALVOREN_SHARED_MODEL(model, "stories260K.gguf");
    const std::string broken = home.file("broken.gguf");
    std::ofstream(broken) << "not a model";
    const std::string missing = home.file("missing.gguf");
    struct Case {
        std::vector<std::string> args;
        std::string unloaded;  // the path that does not load; empty: the model loads
        const char* profile;
        std::string warned = {};  // a warning line before the start line
    };
    const Case cases[] = {
        {{"--profile", "hpc", model}, "", "hpc"},
        {{model, "--profile", "lite"}, "", "eco"},
        {{"--profile", "perf", broken}, broken, "hpc"},
        {{missing}, missing, "balanced"},
        {{"--bogus", model}, "", "balanced", "warning: unknown option '--bogus' ignored\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const std::string err_file = home.file("studio.err");
        StudioProcess studio(c.args, err_file);
        const auto window = testing::find_studio_window(studio.pid(), 60s);
        ASSERT_TRUE(window);
        const auto port = studio.port();
        ASSERT_TRUE(port);
        const std::string status = curl("http://127.0.0.1:" + std::to_string(*port) + "/api/status");
        const bool loaded = c.unloaded.empty();
        EXPECT_NE(status.find(loaded ? "\"loaded\":true" : "\"loaded\":false"), std::string::npos) << status;
        EXPECT_NE(status.find(std::string("\"profile\":\"") + c.profile + "\""), std::string::npos) << status;
        EXPECT_EQ(status.find("\"model_error\":\"") != std::string::npos, !loaded) << status;
        std::stringstream err;
        err << std::ifstream(err_file).rdbuf();
        const std::string said = err.str();
        EXPECT_EQ(said.rfind(c.warned + "halvoren_studio: serving http://127.0.0.1:" + std::to_string(*port) + "/", 0), 0u)
            << said;
        const std::string warning = "\nwarning: the model " + c.unloaded + " was not loaded: ";
        EXPECT_EQ(said.find(loaded ? "\nwarning: the model " : warning) != std::string::npos, !loaded) << said;
        close_with_the_window_manager(studio, *window, *port);
    }
}

// A start while another studio still holds the memory store (its save not done): the page's
// gateway answers at once, the memory list says it is waiting, standard error says so, and
// once the other lets go the store opens and the list answers.
TEST_F(StudioProgram, AStartDuringAnotherStudiosSaveWaitsForTheMemoryStore) {
    ASSERT_TRUE(std::filesystem::create_directories(home.file(".halvoren")) || std::filesystem::exists(home.file(".halvoren")));
    auto held = std::optional<pelmora::Database>(*pelmora::Database::open(home.file(".halvoren/studio_memory.pelmo")));
    ASSERT_TRUE(held->remember_text("written by the studio before", 0.5f, {}));
    const std::string err = home.file("studio.err");
    StudioProcess studio({}, err);
    const auto window = testing::find_studio_window(studio.pid(), 60s);
    ASSERT_TRUE(window);
    const auto port = studio.port();
    ASSERT_TRUE(port);
    const std::string list = "http://127.0.0.1:" + std::to_string(*port) + "/api/studio/memory?limit=5";
    const std::string waiting = curl(list);
    EXPECT_NE(waiting.find("waiting for another Halvoren Studio to finish saving this store"), std::string::npos) << waiting;
    auto log = [&] {
        std::ifstream in(err);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_NE(log().find("memory store is locked by another process"), std::string::npos) << log();
    held.reset();
    std::string answer;
    EXPECT_TRUE(testing::wait_until([&] { return (answer = curl(list)).find("\"available\":true") != std::string::npos; }, 30s))
        << answer;
    EXPECT_NE(answer.find("written by the studio before"), std::string::npos) << answer;
    EXPECT_NE(log().find("memory store opened after waiting"), std::string::npos) << log();
    close_with_the_window_manager(studio, *window, *port);
}

// What the program answers before it makes any window: its own usage for --help (with or
// without a display), and without a display the reason and what it needs. Neither binds the
// port or opens the stores.
TEST_F(StudioProgram, HelpAndAMissingDisplayAnswerBeforeAnyWindow) {
    const std::vector<std::string> no_display = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", HALVOREN_STUDIO_BINARY};
    auto with = [](std::vector<std::string> argv, std::initializer_list<std::string> more) {
        argv.insert(argv.end(), more);
        return argv;
    };
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out, err;
    };
    const std::string usage(kStudioUsage);
    const Case cases[] = {
        {no_display, 1, "",
         "error: failed to create desktop window: no display found; halvoren_studio needs a desktop session (DISPLAY or "
         "WAYLAND_DISPLAY)\n"},
        {{HALVOREN_STUDIO_BINARY, "--help"}, 0, usage, ""},
        {with(no_display, {"-h"}), 0, usage, ""},
        {{HALVOREN_STUDIO_BINARY, "--profile", "hpc", "--help", home.file("missing.gguf")}, 0, usage, ""},
        // A bad value stops it as the console program stops: one line, status 2, display or not.
        {{HALVOREN_STUDIO_BINARY, "--profile", "bogus"}, 2, "",
         "error: --profile expects eco, balanced or hpc, got 'bogus'\n"},
        {with(no_display, {"--bogus", "--profile"}), 2, "",
         "error: --profile expects eco, balanced or hpc, got nothing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        platform::RunOptions options;
        options.time_limit = 30s;
        auto got = platform::run_process(c.argv, options);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status.exit_code, c.status);
        EXPECT_EQ(got->stdout_text, c.out);
        EXPECT_EQ(got->stderr_text, c.err);
        EXPECT_FALSE(std::filesystem::exists(home.file(".halvoren"))) << "the stores were opened";
    }
    // The usage line, then one line per option, each naming it first.
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 4);
    for (const char* option : {"  --profile NAME ", "  MODEL.gguf ", "  -h, --help "}) {
        EXPECT_NE(usage.find(std::string("\n") + option), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace halvoren
