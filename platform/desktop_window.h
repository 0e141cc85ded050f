// The desktop layer: one native window holding a web view, its event loop, and the file and
// folder dialogs, on GTK 3 and WebKitGTK. Its own library (halvoren_desktop_window), so
// programs without a window never link GTK.
//
// Threads: everything here belongs to the thread that called desktop_start() (the main
// thread), except desktop_post(), which any thread may call to run a task on that thread.
//
// The web view's bridge: a page message channel that only the top frame of one origin can
// use. The host injects, in that frame only and before the page's own scripts, a
// `window.ipc.postMessage(text)` function and the caller's bridge script. A message reaches
// `on_message` only through that function, from a document of the origin in the top frame:
// the relay that forwards it runs in a script world of its own, which frames of other
// origins (sandboxed ones included) cannot reach. Navigation to any other origin is
// refused; when the user asked for it (a link, a new window), `open_external` gets the
// address instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Where a resize drag starts, in the order callers number them.
enum class WindowEdge : uint8_t { East, North, NorthEast, NorthWest, South, SouthEast, SouthWest, West };

// Straight (not premultiplied) RGBA, 4 bytes a pixel, rows from top to bottom.
struct WindowIcon {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
};

struct DesktopWindowOptions {
    std::string title;
    int width = 0;  // inner size in logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool decorated = true;
    std::optional<WindowIcon> icon;  // left out when the toolkit refuses the pixels
    // The window manager's close request (title-bar button, Alt+F4). The window stays open;
    // the caller decides what follows.
    std::function<void()> on_close_request;
};

struct WebViewOptions {
    std::string address;        // loaded first
    std::string origin;         // "scheme://host:port", the only origin that gets the bridge
    std::string bridge_script;  // main world, top frame of `origin`, at document start
    std::function<void(std::string body)> on_message;
    std::function<void(const std::string& address)> open_external;
};

// Connects to the display; false when there is none.
[[nodiscard]] bool desktop_start();
// Queues `task` to run on the loop's thread in a later loop turn, never inside the caller.
// Thread-safe. False (and the task dropped) once the loop has ended.
bool desktop_post(std::function<void()> task);
// Runs the event loop until desktop_quit().
void desktop_run();
// Ends the loop; tasks still queued are dropped.
void desktop_quit();

// Whether `address` is in the origin `origin` ("http://127.0.0.1:1234"): the origin itself,
// or followed by "/", "?" or "#".
[[nodiscard]] bool address_in_origin(std::string_view address, std::string_view origin);
// Whether the web view may go to `address` from a page of `origin`: addresses in the origin,
// its blob: addresses, and about:blank and about:srcdoc (which take their creator's origin).
[[nodiscard]] bool navigation_in_origin(std::string_view address, std::string_view origin);

class DesktopWindow {
public:
    // None when the toolkit cannot make the window.
    [[nodiscard]] static std::unique_ptr<DesktopWindow> create(DesktopWindowOptions options);
    ~DesktopWindow();
    DesktopWindow(const DesktopWindow&) = delete;
    DesktopWindow& operator=(const DesktopWindow&) = delete;

    // Fills the window with a web view on options.address and shows the window. False when
    // the web view cannot be made (or the bridge cannot be set up); called once.
    [[nodiscard]] bool show_web_view(WebViewOptions options);

    void minimize();
    void toggle_maximize();
    // Hand the pointer to the window manager as a press on the title bar or on an edge
    // would; left button, at the pointer's position. Refusals are not reported.
    void begin_move_drag();
    void begin_resize_drag(WindowEdge edge);

    // Runs script in the page's main world; failures are not reported.
    void run_script(std::string_view script);
    // The same, with the result as JSON text (the script's value), or the error's message.
    void evaluate_script(std::string_view script,
                         std::function<void(bool ok, std::string json_or_error)> done);
    // The web view's current address; empty before the first load.
    [[nodiscard]] std::string current_address() const;
    // The X11 window id of the toplevel, 0 on another backend or before it is shown.
    [[nodiscard]] unsigned long x11_window_id() const;

    struct Native;

private:
    DesktopWindow() = default;
    std::unique_ptr<Native> native_;
};

// Dialogs without a parent window. Non-modal, so the loop goes on and several may be open at
// once. `done` runs on the loop's thread with the picked path as the file system gave it
// (bytes, not necessarily UTF-8), or none when the user cancelled.
using DialogDone = std::function<void(std::optional<std::string> path)>;
void open_file_dialog(std::string_view title, std::string_view filter_name, std::string_view extension,
                      DialogDone done);
void open_folder_dialog(std::string_view title, DialogDone done);

}  // namespace platform
