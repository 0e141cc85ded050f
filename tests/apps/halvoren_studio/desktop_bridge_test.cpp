// Page messages to events, the pick-callback scripts and the page address.
#include "apps/halvoren_studio/desktop_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

DesktopEvent event_of(DesktopEventKind kind, ResizeDirection direction = ResizeDirection::East) {
    DesktopEvent e;
    e.kind = kind;
    e.direction = direction;
    return e;
}

TEST(DesktopBridge, PageMessagesBecomeEvents) {
    using K = DesktopEventKind;
    using D = ResizeDirection;
    const std::vector<std::pair<std::string, DesktopEvent>> cases = {
        {"minimize", event_of(K::Minimize)},
        {"maximize", event_of(K::ToggleMaximize)},
        {"close", event_of(K::Close)},
        {"drag", event_of(K::DragWindow)},
        {"pick_gguf", event_of(K::PickGguf)},
        {"pick_project_folder", event_of(K::PickProjectFolder)},
        {"resize:e", event_of(K::DragResize, D::East)},
        {"resize:n", event_of(K::DragResize, D::North)},
        {"resize:ne", event_of(K::DragResize, D::NorthEast)},
        {"resize:nw", event_of(K::DragResize, D::NorthWest)},
        {"resize:s", event_of(K::DragResize, D::South)},
        {"resize:se", event_of(K::DragResize, D::SouthEast)},
        {"resize:sw", event_of(K::DragResize, D::SouthWest)},
        {"resize:w", event_of(K::DragResize, D::West)},
    };
    for (const auto& [body, expected] : cases) {
        auto got = desktop_event_from_message(body);
        ASSERT_TRUE(got) << body;
        EXPECT_EQ(*got, expected) << body;
    }
}

TEST(DesktopBridge, OtherMessagesAreIgnored) {
    for (const char* body : {"", "Close", " close", "close ", "CLOSE", "maximise", "pick_gguf\n", "resize:",
                             "resize:x", "resize:nee", "resize:NE", "resize: e", "resize:e ", "resize:en",
                             "resize", "resize:ew", "GgufPicked", "pick_project_folder:x"}) {
        EXPECT_FALSE(desktop_event_from_message(body)) << '"' << body << '"';
    }
    EXPECT_FALSE(desktop_event_from_message(std::string("close\0", 6)));
}

TEST(DesktopBridge, PickScriptsPassThePathAsAJsonString) {
    EXPECT_EQ(picked_gguf_script("/m/a.gguf"),
              "window.__onDesktopPickedGguf && window.__onDesktopPickedGguf(\"/m/a.gguf\");");
    EXPECT_EQ(picked_project_folder_script("C:\\docs\\\"q\""),
              "window.__onDesktopPickedProjectFolder && window.__onDesktopPickedProjectFolder(\"C:\\\\docs\\\\\\\"q\\\"\");");
    // Line breaks and the end of a script element cannot cut the call short.
    EXPECT_EQ(picked_gguf_script("a\nb\u2028</script>\x01"),
              "window.__onDesktopPickedGguf && window.__onDesktopPickedGguf(\"a\\nb\u2028</script>\\u0001\");");
    EXPECT_EQ(picked_gguf_script(""), "window.__onDesktopPickedGguf && window.__onDesktopPickedGguf(\"\");");
}

TEST(DesktopBridge, PageAddressAndOrigin) {
    EXPECT_EQ(studio_page_address(11434), "http://127.0.0.1:11434/?desktop=1");
    EXPECT_EQ(studio_page_origin(40001), "http://127.0.0.1:40001");
}

TEST(DesktopBridge, AddressesInTheOrigin) {
    const std::string origin = "http://127.0.0.1:11434";
    struct Case {
        const char* address;
        bool in_origin;   // may post (the top document's address)
        bool navigable;   // the view may go there
    };
    const Case cases[] = {
        {"http://127.0.0.1:11434", true, true},
        {"http://127.0.0.1:11434/", true, true},
        {"http://127.0.0.1:11434/?desktop=1", true, true},
        {"http://127.0.0.1:11434#x", true, true},
        {"http://127.0.0.1:11434?q", true, true},
        {"blob:http://127.0.0.1:11434/4a9c", false, true},
        {"about:blank", false, true},
        {"about:srcdoc", false, true},
        {"http://127.0.0.1:114345/", false, false},
        {"http://127.0.0.1:1143/", false, false},
        {"http://localhost:11434/", false, false},
        {"https://127.0.0.1:11434/", false, false},
        {"http://127.0.0.1:11434.evil.example/", false, false},
        {"http://127.0.0.1:11434@evil.example/", false, false},
        {"blob:http://localhost:11434/x", false, false},
        {"data:text/html,x", false, false},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::address_in_origin(c.address, origin), c.in_origin) << c.address;
        EXPECT_EQ(platform::navigation_in_origin(c.address, origin), c.navigable) << c.address;
    }
}

}  // namespace
}  // namespace halvoren
