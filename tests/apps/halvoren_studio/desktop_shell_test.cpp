// The event handler over a recording window and scripted dialogs: what each event does,
// the stop flag on close, and picked paths travelling back to the page as events.
#include "apps/halvoren_studio/desktop_shell.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvoren {
namespace {

class RecordingWindow final : public ShellWindow {
public:
    void minimize() override { calls.push_back("minimize"); }
    void toggle_maximize() override { calls.push_back("toggle_maximize"); }
    void begin_move_drag() override { calls.push_back("move"); }
    void begin_resize_drag(ResizeDirection d) override { calls.push_back("resize " + std::to_string(int(d))); }
    void run_script(std::string_view script) override { calls.push_back("script " + std::string(script)); }
    std::vector<std::string> calls;
};

// Answers each dialog with the next scripted result, from a thread of its own as a real
// dialog's result may come.
class ScriptedDialogs final : public DialogProvider {
public:
    void pick_file(std::string_view title, std::string_view filter, std::string_view ext,
                   platform::DialogDone done) override {
        asked.push_back(std::string(title) + "|" + std::string(filter) + "|" + std::string(ext));
        answer(std::move(done));
    }
    void pick_folder(std::string_view title, platform::DialogDone done) override {
        asked.push_back(std::string(title));
        answer(std::move(done));
    }
    std::deque<std::optional<std::string>> results;
    std::vector<std::string> asked;

private:
    void answer(platform::DialogDone done) {
        auto result = results.front();
        results.pop_front();
        std::thread([done = std::move(done), result] { done(result); }).join();
    }
};

struct Shell {
    RecordingWindow window;
    ScriptedDialogs dialogs;
    std::vector<DesktopEvent> posted;
    bool loop_ended = false;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    ShellContext context{window, dialogs, [this](DesktopEvent e) {
                             if (loop_ended) return false;
                             posted.push_back(std::move(e));
                             return true;
                         },
                         stop};

    // Hands the message to the page-message handler, then runs the loop until no event is
    // queued (a dialog's result included); Exit when any event asked for it.
    LoopControl handle(std::string_view message) {
        handle_desktop_ipc_message(message, context.post);
        LoopControl control = LoopControl::Wait;
        while (!posted.empty()) {
            DesktopEvent e = posted.front();
            posted.erase(posted.begin());
            if (handle_desktop_event(e, context) == LoopControl::Exit) control = LoopControl::Exit;
        }
        return control;
    }
};

TEST(DesktopShell, WindowCommandsActOnTheWindow) {
    Shell shell;
    for (const char* m : {"minimize", "maximize", "drag", "resize:sw", "resize:n", "nonsense", "Close"}) {
        EXPECT_EQ(shell.handle(m), LoopControl::Wait) << m;
    }
    EXPECT_EQ(shell.window.calls,
              (std::vector<std::string>{"minimize", "toggle_maximize", "move", "resize 6", "resize 1"}));
    EXPECT_FALSE(shell.stop->load());
}

TEST(DesktopShell, CloseAndCloseRequestSetTheStopFlagAndExit) {
    Shell page;
    EXPECT_EQ(page.handle("close"), LoopControl::Exit);
    EXPECT_TRUE(page.stop->load());
    EXPECT_TRUE(page.window.calls.empty());

    Shell window_manager;
    EXPECT_EQ(handle_close_request(window_manager.context), LoopControl::Exit);
    EXPECT_TRUE(window_manager.stop->load());
}

TEST(DesktopShell, PickedPathsComeBackAsEventsAndRunThePageCallback) {
    Shell shell;
    shell.dialogs.results = {std::string("/models/ä \"q\".gguf"), std::string("/docs/bad\xff\xfe"), std::nullopt,
                             std::nullopt};
    EXPECT_EQ(shell.handle("pick_gguf"), LoopControl::Wait);
    EXPECT_EQ(shell.handle("pick_project_folder"), LoopControl::Wait);
    // Cancelled dialogs post nothing and run no script.
    EXPECT_EQ(shell.handle("pick_gguf"), LoopControl::Wait);
    EXPECT_EQ(shell.handle("pick_project_folder"), LoopControl::Wait);

    // Bytes that are not UTF-8 reach the page as replacement characters.
    EXPECT_EQ(shell.window.calls,
              (std::vector<std::string>{"script " + picked_gguf_script("/models/ä \"q\".gguf"),
                                        "script " + picked_project_folder_script("/docs/bad\uFFFD\uFFFD")}));
    EXPECT_EQ(shell.dialogs.asked,
              (std::vector<std::string>{"Select Local GGUF Model|GGUF Model|gguf", "Select Project Grounding Folder",
                                        "Select Local GGUF Model|GGUF Model|gguf", "Select Project Grounding Folder"}));
}

TEST(DesktopShell, AResultAfterTheLoopEndedIsDropped) {
    Shell shell;
    shell.loop_ended = true;
    shell.dialogs.results = {std::string("/late.gguf")};
    EXPECT_EQ(handle_desktop_event(DesktopEvent{DesktopEventKind::PickGguf, {}, {}}, shell.context), LoopControl::Wait);
    EXPECT_TRUE(shell.posted.empty());
    EXPECT_TRUE(shell.window.calls.empty());
}

}  // namespace
}  // namespace halvoren
