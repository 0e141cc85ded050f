#include "tests/apps/halvoren_studio/navigation_watch.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

namespace halvoren::testing {

namespace {

// The address of a navigation decision; empty for a response decision.
std::string navigation_address_of(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    const bool navigation =
        type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!navigation) return {};
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri != nullptr ? uri : "";
}

// Runs before any handler of the signal.
gboolean count_asked_navigation(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    if (count < 3) return TRUE;
    auto* decision = static_cast<WebKitPolicyDecision*>(g_value_get_object(&values[1]));
    const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
    const std::string address = navigation_address_of(decision, type);
    if (!address.empty()) {
        auto* counts = static_cast<NavigationWatch::Counts*>(data);
        std::lock_guard lock(counts->mutex);
        ++counts->asked[address];
    }
    return TRUE;  // stay installed
}

// Connected after the program's own handler, so it runs only when that one did not take the
// decision (WebKit's default then runs after it). An "after" handler would never run: the
// default handler takes every decision it sees.
gboolean count_let_through_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
    const std::string address = navigation_address_of(decision, type);
    if (!address.empty()) {
        auto* counts = static_cast<NavigationWatch::Counts*>(data);
        std::lock_guard lock(counts->mutex);
        ++counts->let_through[address];
    }
    return FALSE;
}

WebKitWebView* find_watched_web_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    WebKitWebView* found = nullptr;
    for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
        found = find_watched_web_view(GTK_WIDGET(c->data));
    }
    g_list_free(children);
    return found;
}

size_t navigation_count_of(const std::map<std::string, size_t>& counts, const std::string& address) {
    const auto it = counts.find(address);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

NavigationWatch::NavigationWatch(WindowDriver& driver) : driver_(driver), counts_(std::make_shared<Counts>()) {
    const bool ran = driver_.on_loop_thread([this] {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* w = toplevels; w != nullptr && view_ == nullptr; w = w->next) {
            view_ = find_watched_web_view(GTK_WIDGET(w->data));
        }
        g_list_free(toplevels);
        if (view_ == nullptr) return;
        hook_ = g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                                           count_asked_navigation, counts_.get(), nullptr);
        handler_ = g_signal_connect(view_, "decide-policy", G_CALLBACK(count_let_through_navigation), counts_.get());
    });
    EXPECT_TRUE(ran && view_ != nullptr) << "no web view to watch";
}

NavigationWatch::~NavigationWatch() {
    (void)driver_.on_loop_thread([this] {
        if (hook_ != 0) g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), hook_);
        if (handler_ != 0) g_signal_handler_disconnect(view_, handler_);
    });
}

size_t NavigationWatch::asked(const std::string& address) const {
    std::lock_guard lock(counts_->mutex);
    return navigation_count_of(counts_->asked, address);
}

size_t NavigationWatch::let_through(const std::string& address) const {
    std::lock_guard lock(counts_->mutex);
    return navigation_count_of(counts_->let_through, address);
}

}  // namespace halvoren::testing
