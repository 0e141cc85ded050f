// The studio in the test's own process, in a private X session with openbox: the page and
// its bridge, what reaches the window from the page (and what does not, from other
// origins), the dialogs, and the page address when port 11434 is taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "apps/halvoren_studio/studio_main.h"
#include "apps/halvoren_studio/studio_memory_store.h"
#include "engine/runtime/json/json_value.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "tests/apps/halvoren_studio/navigation_watch.h"
#include "tests/apps/halvoren_studio/studio_driver.h"
#include "tests/apps/halvoren_studio/store_harness.h"
#include "tests/apps/halvoren_studio/studio_fixture.h"
#include "tests/apps/halvoren_studio/x_tools.h"

namespace halvoren {
namespace {

using testing::WindowDriver;
using namespace std::chrono_literals;

class StudioWindow : public testing::StudioFixture {};

TEST_F(StudioWindow, PageGetsTheBridgeAndOtherOriginsCannotUseIt) {
    const int status = testing::run_studio({}, nullptr, [&](WindowDriver& d) {
        ASSERT_TRUE(d.wait_for_page());
        EXPECT_EQ(d.address(), studio_page_address(d.port()));
        EXPECT_EQ(d.eval("window.__HALVOREN_DESKTOP__ === true && typeof window.__halvorenDesktopCmd === 'function' && "
                         "typeof window.ipc.postMessage === 'function' && document.body.classList.contains('desktop')"),
                  "true");
        // The message handler itself is out of the page's reach.
        EXPECT_EQ(d.eval("typeof window.webkit === 'undefined' || !window.webkit.messageHandlers || "
                         "!window.webkit.messageHandlers.ipc"),
                  "true");
        const unsigned long window = d.window_id();
        ASSERT_NE(window, 0u);

        const std::string other = "http://localhost:" + std::to_string(d.port());
        // Sent elsewhere by a script the user did not start (a timer past the second a
        // gesture lasts): refused, and no browser.
        {
            testing::NavigationWatch watch(d);
            const std::string elsewhere = other + "/?desktop=1";
            d.eval("setTimeout(() => { location.href = '" + elsewhere + "'; }, 1200); true");
            ASSERT_TRUE(testing::wait_until([&] { return watch.asked(elsewhere) > 0; }, 15s));
            // The decision is taken within the signal the watch saw; once the loop has
            // turned, it is over.
            ASSERT_TRUE(d.on_loop_thread([] {}));
            EXPECT_EQ(watch.let_through(elsewhere), 0u);
        }
        EXPECT_EQ(d.address(), studio_page_address(d.port()));
        EXPECT_EQ(d.eval("window.__HALVOREN_DESKTOP__ === true"), "true");
        EXPECT_TRUE(opened().empty()) << opened()[0];

        // A link the user follows out of the page goes to the browser instead.
        d.eval("const a = document.createElement('a'); a.href = '" + other +
               "/elsewhere'; document.body.appendChild(a); a.click(); true");
        EXPECT_TRUE(testing::wait_until([&] { return !opened().empty(); }, 10s));
        EXPECT_EQ(opened(), (std::vector<std::string>{other + "/elsewhere"}));
        EXPECT_EQ(d.address(), studio_page_address(d.port()));

        // The page's own command does reach the window.
        d.eval("window.__halvorenDesktopCmd('maximize'); true");
        EXPECT_TRUE(testing::wait_until([&] { return testing::window_state_has(window, "_NET_WM_STATE_MAXIMIZED_VERT"); }, 10s));
    });
    EXPECT_EQ(status, 0);
}

// Presses the left button at a point of the window, waits until the page has sent `command`
// and the loop has handled it, moves by (dx, dy) and lets go: what the user does on the
// page's title bar and resize edges.
void drag_on_window(WindowDriver& d, unsigned long window, int x, int y, int dx, int dy, const std::string& command) {
    const auto g = testing::window_geometry(window);
    ASSERT_TRUE(g);
    d.eval("window.__lastCommand = ''; true");
    testing::xdotool({"mousemove", std::to_string(g->x + x), std::to_string(g->y + y)});
    std::this_thread::sleep_for(100ms);
    testing::xdotool({"mousedown", "1"});
    EXPECT_TRUE(d.wait_for("window.__lastCommand === '" + command + "'")) << command;
    // The event the message posted is queued before this script: once it answers, the
    // window manager has been asked to take the pointer.
    d.eval("true");
    std::this_thread::sleep_for(250ms);
    for (int step = 1; step <= 4; ++step) {
        testing::xdotool({"mousemove", std::to_string(g->x + x + dx * step / 4), std::to_string(g->y + y + dy * step / 4)});
        std::this_thread::sleep_for(50ms);
    }
    testing::xdotool({"mouseup", "1"});
}

TEST_F(StudioWindow, PageCommandsReachTheWindow) {
    const int status = testing::run_studio({}, nullptr, [&](WindowDriver& d) {
        ASSERT_TRUE(d.wait_for_page());
        const unsigned long window = d.window_id();
        ASSERT_NE(window, 0u);
        auto command = [&](const std::string& c) { d.eval("window.__halvorenDesktopCmd('" + c + "'); true"); };
        // The page looks the command function up at each use: a wrapper sees what it sends.
        d.eval("const send = window.__halvorenDesktopCmd;"
               "window.__halvorenDesktopCmd = (c) => { window.__lastCommand = c; send(c); }; true");
        auto state_has = [&](const char* atom, bool want) {
            return testing::wait_until([&] { return testing::window_state_has(window, atom) == want; }, 10s);
        };

        command("minimize");
        EXPECT_TRUE(state_has("_NET_WM_STATE_HIDDEN", true));
        testing::xdotool({"windowactivate", "--sync", std::to_string(window)});
        EXPECT_TRUE(state_has("_NET_WM_STATE_HIDDEN", false));

        command("maximize");
        EXPECT_TRUE(state_has("_NET_WM_STATE_MAXIMIZED_VERT", true));
        EXPECT_TRUE(state_has("_NET_WM_STATE_MAXIMIZED_HORZ", true));
        command("maximize");
        EXPECT_TRUE(state_has("_NET_WM_STATE_MAXIMIZED_VERT", false));
        EXPECT_TRUE(state_has("_NET_WM_STATE_MAXIMIZED_HORZ", false));

        // Room on every side for the drags below.
        testing::xdotool({"windowsize", "--sync", std::to_string(window), "1000", "700"});
        testing::xdotool({"windowmove", "--sync", std::to_string(window), "400", "200"});
        auto before = testing::window_geometry(window);
        ASSERT_TRUE(before);

        // A press on the title bar moves the window.
        drag_on_window(d, window, 300, 16, 60, 40, "drag");
        auto moved = testing::window_geometry(window);
        ASSERT_TRUE(moved);
        EXPECT_GT(moved->x, before->x + 30);
        EXPECT_GT(moved->y, before->y + 20);
        EXPECT_EQ(moved->width, before->width);

        // A press on each edge and corner of the page resizes the window from there.
        struct Edge {
            const char* name;
            double fx, fy;  // where on the window, as fractions (0 left/top, 1 right/bottom)
            int dx, dy;     // the drag, outward
        };
        const Edge edges[] = {
            {"e", 1, 0.5, 50, 0},   {"n", 0.5, 0, 0, -50},   {"ne", 1, 0, 50, -50}, {"nw", 0, 0, -50, -50},
            {"s", 0.5, 1, 0, 50},   {"se", 1, 1, 50, 50},    {"sw", 0, 1, -50, 50}, {"w", 0, 0.5, -50, 0},
        };
        for (const Edge& e : edges) {
            testing::xdotool({"windowsize", "--sync", std::to_string(window), "1000", "700"});
            testing::xdotool({"windowmove", "--sync", std::to_string(window), "400", "200"});
            auto g = testing::window_geometry(window);
            ASSERT_TRUE(g);
            auto at = [](double f, int size) { return f == 0 ? 1 : (f == 1 ? size - 2 : static_cast<int>(size * f)); };
            drag_on_window(d, window, at(e.fx, g->width), at(e.fy, g->height), e.dx, e.dy, std::string("resize:") + e.name);
            // The window manager may take the pointer a little into the drag: most of it is
            // enough, in the right direction, with the opposite sides where they were.
            auto grown = [&](int before, int after, int drag) {
                const int d = after - before, want = std::abs(drag);
                return want == 0 ? d == 0 : (d >= want / 2 && d <= want);
            };
            std::optional<testing::WindowGeometry> n;
            const bool changed = testing::wait_until(
                [&] {
                    n = testing::window_geometry(window);
                    return n && grown(g->width, n->width, e.dx) && grown(g->height, n->height, e.dy);
                },
                5s);
            ASSERT_TRUE(n);
            EXPECT_TRUE(changed) << e.name << ": " << g->width << "x" << g->height << " became " << n->width << "x"
                                 << n->height;
            // The opposite sides stay where they were.
            if (e.dx > 0) {
                EXPECT_EQ(n->x, g->x) << e.name;
            } else if (e.dx < 0) {
                EXPECT_EQ(n->x + n->width, g->x + g->width) << e.name;
            }
            if (e.dy > 0) {
                EXPECT_EQ(n->y, g->y) << e.name;
            } else if (e.dy < 0) {
                EXPECT_EQ(n->y + n->height, g->y + g->height) << e.name;
            }
        }
    });
    EXPECT_EQ(status, 0);
}

// Answers dialogs from a thread of its own, as a native dialog's result may come, with the
// next scripted path (none: cancelled).
class ScriptedDialogs final : public DialogProvider {
public:
    explicit ScriptedDialogs(std::vector<std::optional<std::string>> answers) : answers_(std::move(answers)) {}
    void pick_file(std::string_view title, std::string_view filter, std::string_view extension,
                   platform::DialogDone done) override {
        answer(std::string(title) + "|" + std::string(filter) + "|" + std::string(extension), std::move(done));
    }
    void pick_folder(std::string_view title, platform::DialogDone done) override {
        answer(std::string(title), std::move(done));
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    void answer(std::string what, platform::DialogDone done) {
        std::optional<std::string> path;
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(std::move(what));
            path = answers_.at(asked_.size() - 1);
        }
        std::thread([done = std::move(done), path] { done(path); }).detach();
    }
    std::mutex mutex_;
    std::vector<std::optional<std::string>> answers_;  // guarded by mutex_
    std::vector<std::string> asked_;                   // guarded by mutex_
};

// The page's pick callbacks, recorded instead of acted on.
constexpr const char* kRecordPicks =
    "window.__picked = [];"
    "window.__onDesktopPickedGguf = (p) => window.__picked.push(['gguf', p]);"
    "window.__onDesktopPickedProjectFolder = (p) => window.__picked.push(['folder', p]); true";

std::vector<std::pair<std::string, std::string>> picked_list(WindowDriver& d) {
    std::vector<std::pair<std::string, std::string>> out;
    auto parsed = parse_json(d.eval("window.__picked"));
    if (!parsed || parsed->as_array() == nullptr) return out;
    for (const JsonValue& item : *parsed->as_array()) {
        const auto* pair = item.as_array();
        if (pair == nullptr || pair->size() != 2 || !(*pair)[0].as_string() || !(*pair)[1].as_string()) continue;
        out.emplace_back(*(*pair)[0].as_string(), *(*pair)[1].as_string());
    }
    return out;
}

TEST_F(StudioWindow, DialogResultsReachThePageCallbacks) {
    const std::string gguf = "/models/\"quoted\" \\ back\\slash/mödel – ✓ 模型.gguf";
    const std::string folder = "/docs/проект 'one'\n\"two\"\u2028</script>/";
    ScriptedDialogs dialogs({gguf, folder, std::nullopt, std::nullopt, std::string("/bad\xff/name.gguf"),
                             std::string("/unheard.gguf")});
    const int status = testing::run_studio({}, &dialogs, [&](WindowDriver& d) {
        ASSERT_TRUE(d.wait_for_page());
        d.eval(kRecordPicks);
        d.eval("window.__halvorenDesktopCmd('pick_gguf'); true");
        ASSERT_TRUE(d.wait_for("window.__picked.length === 1"));
        d.eval("window.__halvorenDesktopCmd('pick_project_folder'); true");
        ASSERT_TRUE(d.wait_for("window.__picked.length === 2"));
        // Cancelled: nothing reaches the page.
        d.eval("window.__halvorenDesktopCmd('pick_gguf'); window.__halvorenDesktopCmd('pick_project_folder'); true");
        EXPECT_TRUE(testing::wait_until([&] { return dialogs.asked().size() == 4; }, 10s));
        d.eval("window.__halvorenDesktopCmd('pick_gguf'); true");
        ASSERT_TRUE(d.wait_for("window.__picked.length === 3"));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(picked_list(d), (std::vector<std::pair<std::string, std::string>>{
                                      {"gguf", gguf}, {"folder", folder}, {"gguf", "/bad\uFFFD/name.gguf"}}));
        const std::string file_dialog = "Select Local GGUF Model|GGUF Model|gguf";
        const std::string folder_dialog = "Select Project Grounding Folder";
        EXPECT_EQ(dialogs.asked(),
                  (std::vector<std::string>{file_dialog, folder_dialog, file_dialog, folder_dialog, file_dialog}));

        // Without the page's callbacks, a pick does nothing and breaks nothing.
        d.eval("delete window.__onDesktopPickedGguf; window.__halvorenDesktopCmd('pick_gguf'); true");
        EXPECT_TRUE(testing::wait_until([&] { return dialogs.asked().size() == 6; }, 10s));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(d.eval("window.__picked.length"), "3");
    });
    EXPECT_EQ(status, 0);
}

// Waits for a visible window with exactly this title; its id.
std::optional<std::string> find_window_titled(const std::string& title) {
    std::optional<std::string> found;
    (void)testing::wait_until(
        [&] {
            platform::RunOptions options;
            options.time_limit = 5s;
            auto out = platform::run_process({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, options);
            if (!out || out->stdout_text.empty()) return false;
            found = out->stdout_text.substr(0, out->stdout_text.find('\n'));
            return true;
        },
        15s);
    return found;
}

TEST_F(StudioWindow, RealFileDialogPicksAModel) {
    const std::string folder = home.file("picked models");
    std::filesystem::create_directories(folder);
    const std::string model = folder + "/tiny model.gguf";
    std::ofstream(model) << "GGUF";
    const int status = testing::run_studio({}, nullptr, [&](WindowDriver& d) {
        ASSERT_TRUE(d.wait_for_page());
        d.eval(kRecordPicks);
        d.eval("window.__halvorenDesktopCmd('pick_gguf'); true");
        auto dialog = find_window_titled("Select Local GGUF Model");
        ASSERT_TRUE(dialog) << "no file dialog came up";
        testing::xdotool({"windowactivate", "--sync", *dialog});
        testing::xdotool({"key", "--clearmodifiers", "ctrl+l"});
        std::this_thread::sleep_for(300ms);
        testing::xdotool({"type", "--delay", "10", model});
        std::this_thread::sleep_for(300ms);
        testing::xdotool({"key", "Return"});
        ASSERT_TRUE(d.wait_for("window.__picked.length === 1"));
        EXPECT_EQ(picked_list(d), (std::vector<std::pair<std::string, std::string>>{{"gguf", model}}));
    });
    EXPECT_EQ(status, 0);
}

TEST_F(StudioWindow, TakenPortGivesAnEphemeralPageAddress) {
    // Held here for the whole run: another test's studio may hold it a moment, so wait for it
    // (one that merely held it at the start could let it go before this studio binds).
    auto holder = platform::TcpListener::bind("127.0.0.1", 11434);
    for (int i = 0; i < 600 && !holder; ++i) {
        std::this_thread::sleep_for(100ms);
        holder = platform::TcpListener::bind("127.0.0.1", 11434);
    }
    ASSERT_TRUE(holder) << "port 11434 stayed taken by another program";
    uint16_t port = 0;
    std::string err;
    const int status = testing::run_studio({}, nullptr, [&](WindowDriver& d) {
        port = d.port();
        EXPECT_NE(d.port(), 11434);
        EXPECT_NE(d.port(), 0);
        EXPECT_EQ(d.address(), "http://127.0.0.1:" + std::to_string(d.port()) + "/?desktop=1");
        // The page came from the gateway on that port.
        ASSERT_TRUE(d.wait_for_page());
        EXPECT_EQ(d.eval("window.__HALVOREN_DESKTOP__ === true && !!document.getElementById('titlebar')"), "true");
    }, &err);
    EXPECT_EQ(status, 0);
    // The one line that tells the user where the gateway is, and why not on 11434.
    EXPECT_EQ(err.rfind(fmt::format("halvoren_studio: serving http://127.0.0.1:{}/ (port 11434 is taken: ", port), 0), 0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A memory row damaged on disk: the page's Memory dialog lists the others and says how many
// could not be read, and why.
TEST_F(StudioWindow, TheMemoryDialogSaysWhatCouldNotBeRead) {
    uint64_t damaged = 0;
    {
        auto store = StudioMemoryStore::open();
        ASSERT_TRUE(store) << store.error().message();
        auto kept = (*store)->remember("the kettle is in the cupboard", 0.5f, {});
        auto lost = (*store)->remember("the lantern hangs by the door", 0.5f, {});
        ASSERT_TRUE(kept && lost);
        damaged = *lost;
        (*store)->close();
    }
    testing::damage_memory_row(home.file(".halvoren/studio_memory.pelmo"), damaged, [](std::vector<uint8_t>& payload) {
        const std::string_view word = "lantern";
        auto at = std::search(payload.begin(), payload.end(), word.begin(), word.end());
        ASSERT_NE(at, payload.end());
        *at = 0xFF;
    });
    const int status = testing::run_studio({}, nullptr, [&](WindowDriver& d) {
        ASSERT_TRUE(d.wait_for_page());
        ASSERT_TRUE(d.wait_for("!document.getElementById('btnMemory').classList.contains('hidden')"));
        d.eval("document.getElementById('btnMemory').click(); true");
        ASSERT_TRUE(d.wait_for("document.getElementById('memCount').textContent === '1'"));
        ASSERT_TRUE(d.wait_for("document.getElementById('memMsg').textContent !== ''"));
        EXPECT_EQ(d.eval("document.getElementById('memMsg').textContent"),
                  fmt::format("\"1 stored memories could not be read and are left out: Database corrupted: __sys_memory row "
                              "{}: Invalid UTF-8 in content\"",
                              damaged));
        EXPECT_EQ(d.eval("document.getElementById('memMsg').classList.contains('err')"), "true");
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace halvoren
