/*
 * Builds a GTK window around a WebKit view and moves work between the loop's thread, the page and
 * the caller. A page message goes from the main-world shim as a DOM event to the relay script,
 * then through WebKit's message handler to on_message, with the origin compared in the scripts and
 * once more in C++. Navigation takes its own path through the policy handler. The signal handlers
 * of window and view share Native by raw pointer, so the destructor disconnects them before it is
 * freed. Script results and dialogs instead carry their callback in a heap box that the completion
 * handler frees.
 */
#include "platform/desktop_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>

namespace platform {

namespace {

// The relay's own script world: the page's scripts, and every frame's, run in the main
// world and cannot see the message handler registered here.
constexpr const char* kBridgeWorld = "halvoren-bridge";
// Spelled out again as the detail of the "script-message-received::ipc" signal in show_web_view;
// the two must change together or messages reach no handler.
constexpr const char* kHandlerName = "ipc";

// Set by desktop_quit and not reset, so the loop cannot be started a second time. Atomic because
// desktop_post reads it from any thread.
std::atomic<bool> g_loop_ended{false};

// window.ipc for the page: hands the text to the relay through an event on the top
// document, which documents of other origins cannot reach.
constexpr std::string_view kIpcShim =
    "window.ipc = Object.freeze({ postMessage: function (message) {"
    " document.dispatchEvent(new CustomEvent('halvoren-ipc', { detail: String(message) })); } });\n";

// The origin as a script string literal. An origin is scheme, host and port: nothing in it
// needs escaping but these two.
std::string quoted_origin(std::string_view origin) {
    std::string quoted = "\"";
    for (char c : origin) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// The relay in the bridge world, armed only in a top frame of the origin (checked again
// here, beside the injection filter).
std::string relay_script(std::string_view origin) {
    return "(function () {\n"
           "  if (window.top !== window || location.origin !== " + quoted_origin(origin) + ") return;\n"
           "  var handler = window.webkit.messageHandlers." + std::string(kHandlerName) + ";\n"
           "  document.addEventListener('halvoren-ipc', function (event) {\n"
           "    if (typeof event.detail === 'string') handler.postMessage(event.detail);\n"
           "  }, true);\n"
           "})();\n";
}

GdkWindowEdge gdk_edge(WindowEdge edge) {
    switch (edge) {
        case WindowEdge::East: return GDK_WINDOW_EDGE_EAST;
        case WindowEdge::North: return GDK_WINDOW_EDGE_NORTH;
        case WindowEdge::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
        case WindowEdge::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
        case WindowEdge::South: return GDK_WINDOW_EDGE_SOUTH;
        case WindowEdge::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
        case WindowEdge::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
        case WindowEdge::West: return GDK_WINDOW_EDGE_WEST;
    }
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// substr clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "http://127.0.0.1:8080" -> "http://127.0.0.1"
std::string origin_without_port(std::string_view origin) {
    const size_t host = origin.find("://");
    const size_t colon = origin.rfind(':');
    // In the example above "://" is at 4 and the last colon at 16, past the slashes, so the text
    // is cut at 16. Without a port the last colon is the scheme's own, at 4, and the origin is
    // returned whole.
    if (host == std::string_view::npos || colon <= host + 2) return std::string(origin);
    return std::string(origin.substr(0, colon));
}

bool is_web_address(std::string_view address) {
    return starts_with(address, "http://") || starts_with(address, "https://");
}

// Where the pointer is, and which device it is; false without a pointer.
bool pointer_position(GtkWidget* window, GdkDevice** device, int* x, int* y) {
    GdkWindow* gw = gtk_widget_get_window(window);
    // There is no GdkWindow until the widget is realized, so a drag asked for before that does
    // nothing.
    if (gw == nullptr) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    *device = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (*device == nullptr) return false;
    // The position is in root-window coordinates, which is what the two drag calls expect.
    gdk_device_get_position(*device, nullptr, x, y);
    return true;
}

}  // namespace

// What the signal handlers get as their data pointer. It lives on the heap, so its address stays
// the same for as long as the handlers are connected. Both widget pointers are borrowed: the
// toolkit owns the toplevel, and the window holds the view.
struct DesktopWindow::Native {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebViewOptions web;
    std::function<void()> on_close_request;
};

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* native = static_cast<DesktopWindow::Native*>(data);
    if (native->on_close_request) native->on_close_request();
    return TRUE;  // the owner ends the loop; the window is not destroyed here
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* native = static_cast<DesktopWindow::Native*>(data);
    // The relay arms itself only in the origin's top frame; a message while the view shows
    // something else is dropped all the same.
    const char* uri = webkit_web_view_get_uri(native->view);
    if (uri == nullptr || !address_in_origin(uri, native->web.origin)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value) || !native->web.on_message) return;
    char* text = jsc_value_to_string(value);
    // Copied before the C string is freed; on_message then gets a string of its own.
    std::string body = text != nullptr ? text : "";
    g_free(text);
    native->web.on_message(std::move(body));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* native = static_cast<DesktopWindow::Native*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // FALSE leaves the other decision types, such as responses, to WebKit's default handling.
        return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = raw != nullptr ? raw : "";
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && navigation_in_origin(address, native->web.origin)) return FALSE;  // default: use
    // From here on the view does not load the address, whatever the checks below decide about
    // handing it on.
    webkit_policy_decision_ignore(decision);
    // Only what the user asked for goes to the browser; a script or a frame that loads
    // another origin by itself is just refused.
    const bool asked = new_window || webkit_navigation_action_is_user_gesture(action) ||
                       webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // A clicked link to another web origin is passed on, while one with a scheme other than http
    // or https is just refused. A new window on the view's own origin is also refused without
    // being passed on, since an address of that origin is not meant for the browser.
    if (asked && is_web_address(address) && !address_in_origin(address, native->web.origin) &&
        native->web.open_external) {
        native->web.open_external(address);
    }
    return TRUE;
}

// A null world means the page's main world. The manager keeps its own reference to the script, so
// the one made here is given up at the end.
void add_user_script(WebKitUserContentManager* manager, const std::string& source, const char* world,
                     const char* const* allow) {
    WebKitUserScript* script =
        world == nullptr
            ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr)
            : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// Carries the callback through WebKit's C interface. evaluate_script allocates it, and
// on_evaluated takes it into a unique_ptr, so every return path frees it.
struct EvaluateBox {
    std::function<void(bool, std::string)> done;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvaluateBox> box(static_cast<EvaluateBox*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // A null value means the script failed; the message is copied out before the error that owns
    // it is freed.
    if (value == nullptr) {
        std::string message = error != nullptr && error->message != nullptr ? error->message : "script failed";
        if (error != nullptr) g_error_free(error);
        if (box->done) box->done(false, std::move(message));
        return;
    }
    // undefined has no JSON form, so it is reported as "null", the same text a script gets for
    // null itself. A script whose value is 1 + 1 gives "2".
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    std::string text = json != nullptr ? json : "null";
    g_free(json);
    g_object_unref(value);
    if (box->done) box->done(true, std::move(text));
}

struct DialogBox {
    GtkFileChooserNative* dialog = nullptr;
    DialogDone done;
};

// Any response other than accept leaves the path empty, which is how a cancel reaches the caller.
// The file name is read while the dialog is still held; the reference is dropped before the
// callback runs, so the callback can open another dialog without this one being kept.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogBox> box(static_cast<DialogBox*>(data));
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); name != nullptr) {
            path = std::string(name);
            g_free(name);
        }
    }
    g_object_unref(box->dialog);
    if (box->done) box->done(std::move(path));
}

void show_dialog(GtkFileChooserNative* dialog, DialogDone done) {
    // The box holds the only owned reference to the dialog and stays allocated until the response
    // arrives; on_dialog_response deletes it.
    auto* box = new DialogBox{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), box);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// "*.gguf" in either letter case, as the file systems of other platforms match it.
std::string any_case_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        // The two forms are equal only when the character is not an ASCII letter, so digits and
        // other bytes are copied as they are: "gguf" gives "*.[gG][gG][uU][fF]" and "mp3" gives
        // "*.[mM][pP]3".
        if (lower == upper) {
            pattern += c;
        } else {
            pattern += '[';
            pattern += lower;
            pattern += upper;
            pattern += ']';
        }
    }
    return pattern;
}

}  // namespace

// Unlike gtk_init, the checking form returns when no display can be opened instead of ending the
// process.
bool desktop_start() { return gtk_init_check(nullptr, nullptr) != FALSE; }

bool desktop_post(std::function<void()> task) {
    if (g_loop_ended.load()) return false;
    auto* box = new std::function<void()>(std::move(task));
    // The default priority ranks ahead of the usual idle one, so posted tasks do not wait until
    // the loop has run out of events and redraws.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            // Tested again because the loop may have ended between the post and this turn. The
            // destroy function below deletes the task whether or not it ran.
            if (!g_loop_ended.load()) (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
}

void desktop_run() {
    // If desktop_quit came first, entering gtk_main would block with nobody left to end it.
    if (!g_loop_ended.load()) gtk_main();
}

void desktop_quit() {
    // The flag goes first, so tasks already queued see it and are skipped. gtk_main_quit needs a
    // running loop, and the level is 0 when there is none.
    g_loop_ended.store(true);
    if (gtk_main_level() > 0) gtk_main_quit();
}

bool address_in_origin(std::string_view address, std::string_view origin) {
    // An empty origin is a prefix of every address, so it has to be refused explicitly.
    if (origin.empty() || !starts_with(address, origin)) return false;
    const std::string_view rest = address.substr(origin.size());
    // The character after the prefix must end the origin. With an origin on port 80, an address on
    // port 8080 also starts with it, but the rest begins with "80" and is rejected.
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

bool navigation_in_origin(std::string_view address, std::string_view origin) {
    if (address == "about:blank" || address == "about:srcdoc") return true;
    // A blob: address carries its creator's origin right after these 5 characters, so what is left
    // is compared like any other address.
    if (starts_with(address, "blob:")) address.remove_prefix(5);
    return address_in_origin(address, origin);
}

std::unique_ptr<DesktopWindow> DesktopWindow::create(DesktopWindowOptions options) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) return nullptr;
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<DesktopWindow> out(new DesktopWindow());
    out->native_ = std::make_unique<Native>();
    out->native_->window = window;
    out->native_->on_close_request = std::move(options.on_close_request);

    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, options.title.c_str());
    gtk_window_set_default_size(w, options.width, options.height);
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(w, TRUE);
    gtk_window_set_decorated(w, options.decorated ? TRUE : FALSE);
    const WindowIcon* icon = options.icon ? &*options.icon : nullptr;
    if (icon != nullptr && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() == static_cast<size_t>(icon->width) * static_cast<size_t>(icon->height) * 4) {
        GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4);
        // g_bytes_new copied the pixels and the pixbuf holds its own reference to them, so neither
        // depends on the options any more.
        g_bytes_unref(bytes);
        if (pixbuf != nullptr) {
            gtk_window_set_icon(w, pixbuf);
            g_object_unref(pixbuf);
        }
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), out->native_.get());
    return out;
}

DesktopWindow::~DesktopWindow() {
    if (!native_ || native_->window == nullptr) return;
    // The toolkit may hold the view a while longer; nothing may call back into this.
    if (native_->view != nullptr) {
        // The handlers are found by the data pointer they were connected with. The message handler
        // sits on the content manager, not on the view, and is reached through the view because
        // show_web_view keeps no pointer to the manager.
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(native_->view), native_.get());
        g_signal_handlers_disconnect_by_data(native_->view, native_.get());
    }
    g_signal_handlers_disconnect_by_data(native_->window, native_.get());
    // Destroying the toplevel also takes down the view inside it, so neither pointer may be used
    // afterwards.
    gtk_widget_destroy(native_->window);
    // The loop may not turn again: the window goes from the screen now, not at exit.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

bool DesktopWindow::show_web_view(WebViewOptions options) {
    Native& n = *native_;
    if (n.view != nullptr) return false;
    // Stored before any handler is connected, since the message and policy handlers read the
    // origin and callbacks from here.
    n.web = std::move(options);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    if (manager == nullptr) return false;
    // Connected before the handler name is registered, so no message can arrive without a
    // receiver.
    g_signal_connect(manager, "script-message-received::ipc", G_CALLBACK(on_script_message), &n);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(manager, kHandlerName, kBridgeWorld)) {
        g_object_unref(manager);
        return false;
    }
    // WebKit's injection patterns have no port: the filter names scheme and host, and the
    // scripts compare the whole origin themselves.
    const std::string allow_pattern = origin_without_port(n.web.origin) + "/*";
    const char* const allow[] = {allow_pattern.c_str(), nullptr};
    add_user_script(manager, relay_script(n.web.origin), kBridgeWorld, allow);
    const std::string origin_guard = "if (location.origin === " + quoted_origin(n.web.origin) + ") {\n";
    // The shim comes first, so bridge_script can already use window.ipc. Both sit inside the
    // guard's braces: a top-level let or const of bridge_script is not visible to the page, and
    // anything the page needs must be put on window.
    add_user_script(manager, origin_guard + std::string(kIpcShim) + n.web.bridge_script + "\n}\n", nullptr, allow);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
    g_object_unref(manager);  // the view holds it
    if (view == nullptr) return false;
    n.view = view;
    // Connected before the load below, so the first address passes through the policy handler as
    // well.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &n);
    // The container takes the view's floating reference; n.view stays valid for as long as the
    // window does.
    gtk_container_add(GTK_CONTAINER(n.window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, n.web.address.c_str());
    gtk_widget_show_all(n.window);
    return true;
}

void DesktopWindow::minimize() { gtk_window_iconify(GTK_WINDOW(native_->window)); }

void DesktopWindow::toggle_maximize() {
    GtkWindow* w = GTK_WINDOW(native_->window);
    if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
    } else {
        gtk_window_maximize(w);
    }
}

void DesktopWindow::begin_move_drag() {
    GdkDevice* device = nullptr;
    int x = 0, y = 0;
    // Without a realized window or a pointer device there is nothing to hand to the window
    // manager, and the request is dropped.
    if (!pointer_position(native_->window, &device, &x, &y)) return;
    gdk_window_begin_move_drag_for_device(gtk_widget_get_window(native_->window), device, 1, x, y, GDK_CURRENT_TIME);
}

void DesktopWindow::begin_resize_drag(WindowEdge edge) {
    GdkDevice* device = nullptr;
    int x = 0, y = 0;
    if (!pointer_position(native_->window, &device, &x, &y)) return;
    gdk_window_begin_resize_drag_for_device(gtk_widget_get_window(native_->window), gdk_edge(edge), device, 1, x, y,
                                            GDK_CURRENT_TIME);
}

void DesktopWindow::run_script(std::string_view script) {
    if (native_->view == nullptr) return;
    // The length is passed along, so the script need not end in a null byte. With no completion
    // callback the result is discarded.
    webkit_web_view_evaluate_javascript(native_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// Without a view the callback runs at once, inside this call; otherwise it runs later from the
// loop. Callers must cope with both.
void DesktopWindow::evaluate_script(std::string_view script, std::function<void(bool, std::string)> done) {
    if (native_->view == nullptr) {
        if (done) done(false, "no web view");
        return;
    }
    auto* box = new EvaluateBox{std::move(done)};
    webkit_web_view_evaluate_javascript(native_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_evaluated, box);
}

std::string DesktopWindow::current_address() const {
    if (native_->view == nullptr) return {};
    const char* uri = webkit_web_view_get_uri(native_->view);
    return uri != nullptr ? uri : "";
}

unsigned long DesktopWindow::x11_window_id() const {
    GdkWindow* gw = gtk_widget_get_window(native_->window);
    // The id can only be asked of an X11 window; under Wayland the type check fails and 0 is
    // returned.
    if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) return 0;
    return gdk_x11_window_get_xid(gw);
}

void open_file_dialog(std::string_view title, std::string_view filter_name, std::string_view extension,
                      DialogDone done) {
    // A string_view need not end in a null byte, so GTK gets a copy that does.
    const std::string t(title);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(t.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, std::string(filter_name).c_str());
    gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating reference
    show_dialog(dialog, std::move(done));
}

void open_folder_dialog(std::string_view title, DialogDone done) {
    const std::string t(title);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(t.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    show_dialog(dialog, std::move(done));
}

}  // namespace platform
