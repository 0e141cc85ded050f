/*
 * Lets a test's thread work on a window that belongs to the loop's thread. Requests are posted to
 * the loop and answered through a promise, with on_loop as the shared path and wait_for polling on
 * top of eval. run_studio keeps the calling thread inside studio_main, starts the body once the
 * window is ready, and gets control back when the loop ends. The waiting methods must not be
 * called on the loop's thread, which would then be waiting for itself.
 */
#include "tests/apps/halvoren_studio/studio_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <sstream>

namespace halvoren::testing {

namespace {

// This bounds one round trip, not a whole wait_for, which checks its own limit only between trips
// and can overrun it by one.
constexpr auto kTaskLimit = std::chrono::seconds(15);

// Runs `task` on the loop's thread and waits for its answer.
template <class T>
std::optional<T> on_loop(std::function<void(std::function<void(T)>)> task) {
    // Shared, because an answer may come after the wait was given up and this call has returned.
    auto promise = std::make_shared<std::promise<T>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::future<T> future = promise->get_future();
    const bool posted = platform::desktop_post([task, promise, answered] {
        task([promise, answered](T value) {
            // Setting a promise twice throws, so only the first answer gets through.
            if (!answered->exchange(true)) promise->set_value(std::move(value));
        });
    });
    if (!posted || future.wait_for(kTaskLimit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace

WindowDriver::WindowDriver(platform::DesktopWindow& window) : window_(window) {
    // Set before the first load ends: the address asked for.
    const std::string address = window.current_address();
    const size_t scheme = address.find("://");
    const size_t path = scheme == std::string::npos ? std::string::npos : address.find('/', scheme + 3);
    origin_ = address.substr(0, path);
    const size_t colon = origin_.rfind(':');
    if (colon != std::string::npos && colon > scheme + 2) port_ = static_cast<uint16_t>(std::stoul(origin_.substr(colon + 1)));
}

std::thread WindowDriver::start(platform::DesktopWindow& window, std::function<void(WindowDriver&)> body) {
    // The thread shares ownership of the driver, but the window is only referenced and must
    // outlive the body.
    auto driver = std::make_shared<WindowDriver>(window);
    return std::thread([driver, body = std::move(body)] {
        body(*driver);
        driver->end_loop();
    });
}

std::string WindowDriver::eval(const std::string& script) {
    using Answer = std::pair<bool, std::string>;
    platform::DesktopWindow* window = &window_;
    auto answer = on_loop<Answer>([window, script](std::function<void(Answer)> done) {
        window->evaluate_script(script, [done](bool ok, std::string text) { done({ok, std::move(text)}); });
    });
    if (!answer) {
        ADD_FAILURE() << "no answer from the page to: " << script;
        return {};
    }
    if (!answer->first) {
        ADD_FAILURE() << "script failed: " << answer->second << "\n  in: " << script;
        return {};
    }
    return answer->second;
}

bool WindowDriver::wait_for(const std::string& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition must be an expression. One that throws, say because an object is not there
    // yet, counts as not true yet; a syntax error is not caught and fails the test through eval.
    const std::string script = "(function () { try { return !!(" + condition + "); } catch (e) { return false; } })()";
    while (std::chrono::steady_clock::now() < end) {
        if (eval(script) == "true") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool WindowDriver::wait_for_page() {
    // The first load starts WebKit's web process, which on a busy machine takes far longer
    // than anything the page does afterwards.
    return wait_for("location.origin === '" + origin_ + "' && document.readyState === 'complete'",
                    std::chrono::seconds(60));
}

std::string WindowDriver::address() {
    platform::DesktopWindow* window = &window_;
    auto a = on_loop<std::string>([window](std::function<void(std::string)> done) { done(window->current_address()); });
    return a.value_or("");
}

unsigned long WindowDriver::window_id() {
    platform::DesktopWindow* window = &window_;
    auto id = on_loop<unsigned long>([window](std::function<void(unsigned long)> done) { done(window->x11_window_id()); });
    return id.value_or(0);
}

bool WindowDriver::on_loop_thread(std::function<void()> task) {
    // The answer only marks the end of the task. After a timeout the task may still run, so
    // whatever it captures must live on.
    return on_loop<bool>([task = std::move(task)](std::function<void(bool)> done) {
        task();
        done(true);
    }).has_value();
}

void WindowDriver::end_loop() { (void)platform::desktop_post([] { platform::desktop_quit(); }); }

int run_studio(const std::vector<std::string>& arguments, DialogProvider* dialogs,
               const std::function<void(WindowDriver&)>& body, std::string* err_text) {
    std::thread thread;
    StudioHooks hooks;
    hooks.dialogs = dialogs;
    hooks.on_window_ready = [&](platform::DesktopWindow& window) { thread = WindowDriver::start(window, body); };
    std::ostringstream out, err;
    const int status = studio_main(arguments, out, err, hooks);
    // There is no thread to join when studio_main returned before a window was ready; the body
    // then never ran.
    if (thread.joinable()) thread.join();
    if (err_text != nullptr) {
        *err_text = err.str();
    } else {
        const std::string text = err.str();
        // The first line break must be the last character, so a second line fails, and so does
        // empty output.
        const bool start_line_alone = text.starts_with("halvoren_studio: serving http://127.0.0.1:") &&
                                      text.find('\n') == text.size() - 1;
        if (!start_line_alone) ADD_FAILURE() << "studio wrote: " << text;
    }
    return status;
}

}  // namespace halvoren::testing
