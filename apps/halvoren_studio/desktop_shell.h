// The desktop shell: the undecorated window showing the gateway's page, the handler of page
// messages and the handler of the window's event loop. Page messages become DesktopEvents
// posted to the loop, so window work never runs inside the web view's callback. Dialogs run
// on the loop's thread (GTK's rule) without blocking it; their result comes back as a
// GgufPicked or ProjectFolderPicked event, and that event runs the page's pick callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/halvoren_studio/desktop_bridge.h"
#include "platform/desktop_window.h"

namespace halvoren {

inline constexpr std::string_view kStudioWindowTitle = "Halvoren Studio";
inline constexpr int kStudioWindowWidth = 1280;
inline constexpr int kStudioWindowHeight = 820;
inline constexpr int kStudioWindowMinWidth = 820;
inline constexpr int kStudioWindowMinHeight = 560;

// Why the window cannot be made when no display answers.
inline constexpr std::string_view kNoDisplayError =
    "failed to create desktop window: no display found; halvoren_studio needs a desktop session (DISPLAY or "
    "WAYLAND_DISPLAY)";

inline constexpr std::string_view kGgufDialogTitle = "Select Local GGUF Model";
inline constexpr std::string_view kGgufFilterName = "GGUF Model";
inline constexpr std::string_view kGgufExtension = "gguf";
inline constexpr std::string_view kFolderDialogTitle = "Select Project Grounding Folder";

// What event handling does to the window: the real one, or a test's recorder.
class ShellWindow {
public:
    virtual ~ShellWindow() = default;
    virtual void minimize() = 0;
    virtual void toggle_maximize() = 0;
    virtual void begin_move_drag() = 0;
    virtual void begin_resize_drag(ResizeDirection direction) = 0;
    virtual void run_script(std::string_view script) = 0;
};

// The file and folder dialogs. `done` may run on any thread, once, with the path as the file
// system gave it (bytes), or none when the user cancelled.
class DialogProvider {
public:
    virtual ~DialogProvider() = default;
    virtual void pick_file(std::string_view title, std::string_view filter_name, std::string_view extension,
                           platform::DialogDone done) = 0;
    virtual void pick_folder(std::string_view title, platform::DialogDone done) = 0;
};

// GTK's dialogs; call on the loop's thread.
[[nodiscard]] DialogProvider& native_dialogs();

// The loop's proxy: queues an event for the loop from any thread; false once it has ended.
using DesktopEventPoster = std::function<bool(DesktopEvent)>;

enum class LoopControl : uint8_t { Wait, Exit };

// The event handler's state, used on the loop's thread only. `stop` is the gateway's stop
// flag, set when the window closes.
struct ShellContext {
    ShellWindow& window;
    DialogProvider& dialogs;
    DesktopEventPoster post;
    std::shared_ptr<std::atomic<bool>> stop;
};

// Posts the event a page message asks for; anything else is dropped, as is a failed post.
void handle_desktop_ipc_message(std::string_view body, const DesktopEventPoster& post);

// Acts on one event of the loop; Exit after "close", with the stop flag set.
[[nodiscard]] LoopControl handle_desktop_event(const DesktopEvent& event, ShellContext& context);
// The window manager's close request: as "close".
[[nodiscard]] LoopControl handle_close_request(ShellContext& context);

struct ShellSetup {
    uint16_t port = 0;  // the gateway's, for the page's address and origin
    std::shared_ptr<std::atomic<bool>> stop;
    DialogProvider* dialogs = nullptr;  // none: native_dialogs()
    // Runs on the loop's thread once the window and the web view exist (tests look in here).
    std::function<void(platform::DesktopWindow&)> on_window_ready;
};

// Builds the window and its web view and runs the event loop on the calling thread; returns
// once the window has closed and gone from the screen. Fails, before any window is shown,
// with kNoDisplayError, "failed to create desktop window" or "failed to initialize native
// WebView".
[[nodiscard]] std::expected<void, std::string> run_desktop_shell(ShellSetup setup);

}  // namespace halvoren
