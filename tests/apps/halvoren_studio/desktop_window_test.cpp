// The web view's bridge on a page of our own, which, unlike the gateway's page, has no
// content security policy to keep frames out: documents of other origins inside the view
// cannot post, the top document of the origin can.
#include "platform/desktop_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "apps/halvoren_studio/desktop_bridge.h"
#include "platform/socket.h"
#include "tests/apps/halvoren_studio/studio_driver.h"
#include "tests/apps/halvoren_studio/studio_fixture.h"
#include "tests/apps/halvoren_studio/x_tools.h"

namespace halvoren {
namespace {

using namespace std::chrono_literals;

// Serves fixed pages on 127.0.0.1, one request per connection.
class PageServer {
public:
    explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
        auto bound = platform::TcpListener::bind("127.0.0.1", 0);
        EXPECT_TRUE(bound);
        listener_ = std::move(*bound);
        (void)listener_.set_nonblocking();
        thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        stop_ = true;
        thread_.join();
    }
    [[nodiscard]] uint16_t port() const { return listener_.port(); }

private:
    void serve() {
        while (!stop_) {
            if (!listener_.wait_readable(20ms)) continue;
            auto socket = listener_.accept();
            if (!socket) continue;
            (void)socket->set_blocking(true);
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto n = socket->receive(buf, sizeof buf);
                if (!n || *n == 0) break;
                request.append(buf, *n);
            }
            const size_t start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            auto page = pages_.find(path);
            const std::string body = page == pages_.end() ? "" : page->second;
            (void)socket->send_all((page == pages_.end() ? "HTTP/1.0 404 Not Found\r\n" : "HTTP/1.0 200 OK\r\n") +
                                   std::string("Content-Type: text/html\r\nContent-Length: ") +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
        }
    }
    std::map<std::string, std::string> pages_;
    platform::TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Every way a frame might reach the host, then word to the top that it ran.
constexpr const char* kFrameScript =
    "try { window.ipc.postMessage('from-frame'); } catch (e) {}"
    "try { window.webkit.messageHandlers.ipc.postMessage('from-frame'); } catch (e) {}"
    "try { parent.__halvorenDesktopCmd('from-frame'); } catch (e) {}"
    "try { parent.ipc.postMessage('from-frame'); } catch (e) {}"
    "try { parent.document.dispatchEvent(new CustomEvent('halvoren-ipc', { detail: 'from-frame' })); } catch (e) {}"
    "parent.postMessage('ran', '*');";

class DesktopWindowBridge : public testing::StudioFixture {};

TEST_F(DesktopWindowBridge, OnlyTheTopDocumentOfTheOriginCanPost) {
    PageServer other({{"/frame", std::string("<script>") + kFrameScript + "</script>"}});
    const std::string other_origin = "http://localhost:" + std::to_string(other.port());
    PageServer server({{"/", "<!doctype html><body><script>"
                             "window.addEventListener('message', (e) => { window.__ran = (window.__ran || 0) + 1; });"
                             "</script>"
                             "<iframe id='opaque' sandbox='allow-scripts' srcdoc=\"<script>" +
                                 std::string(kFrameScript) +
                                 "</script>\"></iframe>"
                                 "<iframe id='other' src='" +
                                 other_origin + "/frame'></iframe>"
                                                "<iframe id='otherByAddress' src='http://127.0.0.1:" +
                                 std::to_string(other.port()) + "/frame'></iframe></body>"}});
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    ASSERT_TRUE(platform::desktop_start());
    std::mutex mutex;
    std::vector<std::string> messages;  // guarded by mutex
    platform::DesktopWindowOptions options;
    options.title = "bridge";
    options.width = 640;
    options.height = 480;
    auto window = platform::DesktopWindow::create(std::move(options));
    ASSERT_TRUE(window);
    platform::WebViewOptions web;
    web.address = origin + "/";
    web.origin = origin;
    web.bridge_script = std::string(kBridgeScript);
    web.on_message = [&](std::string body) {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(body));
    };
    std::vector<std::string> external;
    web.open_external = [&](const std::string& a) { external.push_back(a); };
    ASSERT_TRUE(window->show_web_view(std::move(web)));
    auto taken = [&] {
        std::lock_guard lock(mutex);
        return messages;
    };

    std::thread body = testing::WindowDriver::start(*window, [&](testing::WindowDriver& d) {
        ASSERT_TRUE(d.wait_for_page());
        // The opaque frame ran its script; the other origins' frames were refused.
        EXPECT_TRUE(d.wait_for("window.__ran === 1"));
        EXPECT_EQ(d.eval("document.getElementById('other').contentDocument.URL"), "\"about:blank\"");
        EXPECT_EQ(d.eval("document.getElementById('otherByAddress').contentDocument.URL"), "\"about:blank\"");
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(taken().empty()) << taken()[0];

        d.eval("window.__halvorenDesktopCmd('maximize'); window.ipc.postMessage(42); true");
        EXPECT_TRUE(testing::wait_until([&] { return taken().size() == 2; }, 10s));
        EXPECT_EQ(taken(), (std::vector<std::string>{"maximize", "42"}));
    });
    platform::desktop_run();
    body.join();
    EXPECT_TRUE(external.empty());
}

}  // namespace
}  // namespace halvoren
