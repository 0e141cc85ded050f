/*
 * Runs the desktop window and acts on its events on the loop's thread. A page message becomes an
 * event, is posted to the loop and reaches handle_desktop_event, which drives the window or opens
 * a dialog; a dialog's result takes the same road back as a second event, which runs a script in
 * the page. run_desktop_shell owns the state behind this, and the queued tasks hold it only
 * weakly. Closing, from the page or the window manager, sets the shared stop flag and then quits
 * the loop.
 */
#include "apps/halvoren_studio/desktop_shell.h"

#include <optional>
#include <utility>

#include "apps/halvoren_studio/window_icon.h"
#include "engine/runtime/hub/hub_text.h"
#include "platform/named_thread.h"
#include "platform/process.h"

namespace halvoren {

namespace {

// Holds no state of its own, so the one static instance in native_dialogs can serve every call.
class NativeDialogs final : public DialogProvider {
public:
    void pick_file(std::string_view title, std::string_view filter_name, std::string_view extension,
                   platform::DialogDone done) override {
        platform::open_file_dialog(title, filter_name, extension, std::move(done));
    }
    void pick_folder(std::string_view title, platform::DialogDone done) override {
        platform::open_folder_dialog(title, std::move(done));
    }
};

// Refers to the window without owning it, so the window must outlive this object.
class NativeShellWindow final : public ShellWindow {
public:
    explicit NativeShellWindow(platform::DesktopWindow& window) : window_(window) {}
    void minimize() override { window_.minimize(); }
    void toggle_maximize() override { window_.toggle_maximize(); }
    void begin_move_drag() override { window_.begin_move_drag(); }
    void begin_resize_drag(ResizeDirection direction) override { window_.begin_resize_drag(direction); }
    void run_script(std::string_view script) override { window_.run_script(script); }

private:
    platform::DesktopWindow& window_;
};

// A picked path goes back to the loop as text; bytes that are not UTF-8 become U+FFFD.
platform::DialogDone post_picked(DesktopEventPoster post, DesktopEventKind kind) {
    // The callback owns its copy of the poster because the dialog may finish long after
    // handle_desktop_event has returned.
    return [post = std::move(post), kind](std::optional<std::string> path) {
        if (!path) return;  // cancelled: the page hears nothing
        DesktopEvent event;
        event.kind = kind;
        event.path = hub::to_lossy_utf8(*path);
        (void)post(std::move(event));
    };
}

// The user's browser, for a link that leaves the page's origin. Nothing waits for it; a
// thread only reaps the opener.
void open_in_browser(const std::string& address) {
    platform::SpawnOptions options;
    options.stdout_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Null;
    options.new_process_group = false;
    auto child = platform::ChildProcess::spawn({"xdg-open", address}, options);
    // With no opener started the link is simply not followed; nothing is reported to the page.
    if (!child) return;
    // The thread's task shares ownership, which keeps the child object alive until wait returns,
    // after this function has ended.
    auto shared = std::make_shared<platform::ChildProcess>(std::move(*child));
    (void)platform::start_detached_thread(0, [shared] { (void)shared->wait(); });
}

// The shell's state for the loop's whole life; shared by the tasks the proxy queues.
struct ShellLoop {
    // Members are destroyed in reverse order, so the context goes before the adapter it refers to,
    // and the adapter before the window. Keep this order.
    std::unique_ptr<platform::DesktopWindow> window;
    std::unique_ptr<NativeShellWindow> adapter;
    // Empty until the window and adapter exist, since ShellContext holds references and cannot be
    // made without them; tasks that find it empty do nothing.
    std::optional<ShellContext> context;
};

void finish(LoopControl control) {
    if (control == LoopControl::Exit) platform::desktop_quit();
}

}  // namespace

DialogProvider& native_dialogs() {
    // Made on the first call and kept until the program ends, so a context may hold the reference
    // for as long as it likes.
    static NativeDialogs dialogs;
    return dialogs;
}

void handle_desktop_ipc_message(std::string_view body, const DesktopEventPoster& post) {
    if (auto event = desktop_event_from_message(body)) (void)post(std::move(*event));
}

LoopControl handle_close_request(ShellContext& context) {
    // The flag pointer is used without a test, so ShellSetup::stop must be set.
    context.stop->store(true);
    return LoopControl::Exit;
}

LoopControl handle_desktop_event(const DesktopEvent& event, ShellContext& context) {
    // There is no default label, so a compiler can warn about a new kind without a case; such an
    // event would do nothing and keep the loop waiting.
    switch (event.kind) {
        case DesktopEventKind::Minimize:
            context.window.minimize();
            break;
        case DesktopEventKind::ToggleMaximize:
            context.window.toggle_maximize();
            break;
        case DesktopEventKind::Close:
            return handle_close_request(context);
        case DesktopEventKind::DragWindow:
            context.window.begin_move_drag();
            break;
        case DesktopEventKind::DragResize:
            context.window.begin_resize_drag(event.direction);
            break;
        case DesktopEventKind::PickGguf:
            // The answer does not arrive here: the handler goes on to return Wait, and the choice
            // comes later as a GgufPicked event, or not at all after a cancel.
            context.dialogs.pick_file(kGgufDialogTitle, kGgufFilterName, kGgufExtension,
                                      post_picked(context.post, DesktopEventKind::GgufPicked));
            break;
        case DesktopEventKind::GgufPicked:
            context.window.run_script(picked_gguf_script(event.path));
            break;
        case DesktopEventKind::PickProjectFolder:
            context.dialogs.pick_folder(kFolderDialogTitle,
                                        post_picked(context.post, DesktopEventKind::ProjectFolderPicked));
            break;
        case DesktopEventKind::ProjectFolderPicked:
            context.window.run_script(picked_project_folder_script(event.path));
            break;
    }
    return LoopControl::Wait;
}

std::expected<void, std::string> run_desktop_shell(ShellSetup setup) {
    if (!platform::desktop_start()) return std::unexpected(std::string(kNoDisplayError));
    auto loop = std::make_shared<ShellLoop>();
    // Tasks hold the loop weakly: the last one may run after the shell returned.
    std::weak_ptr<ShellLoop> weak = loop;
    // Captures the weak pointer because the context stores a copy of this poster: a strong one
    // would form a cycle from loop to context to poster and back, and the window would never be
    // destroyed. The result is desktop_post's own, so it tells whether the event was queued, not
    // whether it was handled.
    DesktopEventPoster post = [weak](DesktopEvent event) {
        return platform::desktop_post([weak, event = std::move(event)] {
            if (auto shell = weak.lock(); shell && shell->context) finish(handle_desktop_event(event, *shell->context));
        });
    };

    platform::DesktopWindowOptions options;
    options.title = std::string(kStudioWindowTitle);
    options.width = kStudioWindowWidth;
    options.height = kStudioWindowHeight;
    options.min_width = kStudioWindowMinWidth;
    options.min_height = kStudioWindowMinHeight;
    options.decorated = false;  // the page draws its own title bar, buttons and edges
    options.icon = generate_window_icon();
    // Calls the handler directly instead of posting an event, but ends in the same stop flag and
    // quit as the page's "close".
    options.on_close_request = [weak] {
        if (auto shell = weak.lock(); shell && shell->context) finish(handle_close_request(*shell->context));
    };
    loop->window = platform::DesktopWindow::create(std::move(options));
    if (!loop->window) return std::unexpected(std::string("failed to create desktop window"));
    // The order from here is fixed: the adapter needs the window, the context needs the adapter,
    // and the context must be in place before events are handled.
    loop->adapter = std::make_unique<NativeShellWindow>(*loop->window);
    loop->context.emplace(ShellContext{*loop->adapter, setup.dialogs ? *setup.dialogs : native_dialogs(), post,
                                       setup.stop});

    platform::WebViewOptions web;
    web.address = studio_page_address(setup.port);
    web.origin = studio_page_origin(setup.port);
    web.bridge_script = std::string(kBridgeScript);
    web.on_message = [post](std::string body) { handle_desktop_ipc_message(body, post); };
    web.open_external = open_in_browser;
    if (!loop->window->show_web_view(std::move(web))) {
        return std::unexpected(std::string("failed to initialize native WebView"));
    }
    // Has to come before desktop_run, which holds this thread until the loop is told to quit.
    if (setup.on_window_ready) setup.on_window_ready(*loop->window);
    // After the loop ends, returning releases the last lasting reference to `loop`, and tasks that
    // run later find their weak pointer expired.
    platform::desktop_run();
    return {};
}

}  // namespace halvoren
