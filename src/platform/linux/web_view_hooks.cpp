// The web view's decide-policy, create and permission-request signals, mapped
// onto the window's hooks.
#include "platform/linux/web_view_hooks.hpp"

#include "platform/linux/permission_dialog.hpp"

namespace platform {
namespace {

struct HookContext {
  AppState* state;
  std::string label;
};

WindowRecord* record_of(gpointer data) {
  auto* hook = static_cast<HookContext*>(data);
  return find_window_record(*hook->state, hook->label);
}

std::optional<url::Url> request_url(WebKitURIRequest* request) {
  return url::parse(webkit_uri_request_get_uri(request));
}

PermissionState ask_hook(WindowRecord& record, const std::optional<std::string>& page, PermissionKind kind) {
  if (!record.options.on_permission) return PermissionState::default_;
  return record.options.on_permission(page, kind);
}

// Autoplay is never asked for by WebKit: it is a policy of each navigation.
void use_with_autoplay_policy(WindowRecord& record, WebKitPolicyDecision* decision, const url::Url& target) {
  const bool allowed = ask_hook(record, target.href(), PermissionKind::autoplay) == PermissionState::allow;
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", allowed ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
  webkit_policy_decision_use_with_policies(decision, policies);
  g_object_unref(policies);
}

// WebKit asks about sub-frame navigations too and does not say which frame
// navigates. A navigation the user started, or one to an address that is not
// http(s), is taken as the main frame's; the others are guarded when their
// response arrives, where WebKit does tell the main frame's document apart.
bool known_top_level(WebKitNavigationAction* action, const url::Url& target) {
  return webkit_navigation_action_is_user_gesture(action) ||
         (target.scheme != "http" && target.scheme != "https");
}

bool guard_allows(WindowRecord& record, const url::Url& target) {
  return !record.options.on_navigation || record.options.on_navigation(target);
}

gboolean decide_navigation(WindowRecord& record, WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  auto target = request_url(webkit_navigation_action_get_request(action));
  if (!target || (known_top_level(action, *target) && !guard_allows(record, *target))) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  use_with_autoplay_policy(record, decision, *target);
  return TRUE;
}

gboolean decide_response(WindowRecord& record, WebKitPolicyDecision* decision) {
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  auto target = request_url(webkit_response_policy_decision_get_request(response_decision));
  if (target && guard_allows(record, *target)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  WindowRecord* record = record_of(data);
  if (!record) return FALSE;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      return decide_navigation(*record, decision);
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      return decide_response(*record, decision);
    default:
      return FALSE;  // new windows are decided when the web view asks to create one
  }
}

// A navigation guarded only at its response may fail before it has one (no
// connection, a TLS failure): the guard decides then, and a refused address
// leaves the page in place instead of an error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    return FALSE;
  WindowRecord* record = record_of(data);
  if (!record) return FALSE;
  auto target = url::parse(failing_uri ? failing_uri : "");
  return target && !guard_allows(*record, *target);
}

gboolean show_popup(WebKitWebView* popup, gpointer) {
  gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(popup)));
  return FALSE;
}

GtkWidget* on_create(WebKitWebView* web_view, WebKitNavigationAction* action, gpointer data) {
  WindowRecord* record = record_of(data);
  if (!record) return nullptr;
  auto target = request_url(webkit_navigation_action_get_request(action));
  if (!target) return nullptr;
  const NewWindowResponse response =
      record->options.on_new_window ? record->options.on_new_window(*target) : NewWindowResponse::allow;
  if (response == NewWindowResponse::deny) return nullptr;
  // Allowed: the web view's own popup, related to its opener but with a
  // content manager of its own, so that no command bridge reaches it.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* popup = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", web_view, "user-content-manager", content, nullptr));
  g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), popup);
  g_signal_connect(popup, "ready-to-show", G_CALLBACK(show_popup), nullptr);
  g_signal_connect_swapped(popup, "close", G_CALLBACK(gtk_widget_destroy), window);
  track_popup(*static_cast<HookContext*>(data)->state, window);
  return popup;
}

// The kinds of a request; user media may ask for both devices at once.
std::vector<PermissionKind> kinds_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) return {PermissionKind::unknown};
    std::vector<PermissionKind> kinds;
    if (webkit_user_media_permission_is_for_audio_device(media)) kinds.push_back(PermissionKind::microphone);
    if (webkit_user_media_permission_is_for_video_device(media)) kinds.push_back(PermissionKind::camera);
    if (kinds.empty()) kinds.push_back(PermissionKind::unknown);
    return kinds;
  }
  // Device labels go with the microphone: pages list devices to pick one.
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return {PermissionKind::microphone};
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return {PermissionKind::notifications};
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return {PermissionKind::clipboard_read};
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return {PermissionKind::geolocation};
  return {PermissionKind::unknown};
}

gboolean on_permission_request(WebKitWebView* web_view, WebKitPermissionRequest* request, gpointer data) {
  WindowRecord* record = record_of(data);
  if (!record) return FALSE;
  std::optional<std::string> page;
  if (const char* uri = webkit_web_view_get_uri(web_view)) page = uri;
  bool allowed = true;
  for (PermissionKind kind : kinds_of(request))
    allowed = allowed && ask_hook(*record, page, kind) == PermissionState::allow;
  if (allowed) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  ask_user(GTK_WINDOW(record->window), request, page.value_or(""));
  return TRUE;
}

}  // namespace

void connect_web_view_hooks(AppState& state, WindowRecord& record) {
  auto* hook = new HookContext{&state, record.label};
  GClosureNotify free_hook = [](gpointer data, GClosure*) { delete static_cast<HookContext*>(data); };
  g_signal_connect_data(record.web_view, "decide-policy", G_CALLBACK(on_decide_policy), hook, free_hook,
                        GConnectFlags{});
  auto* create_hook = new HookContext{&state, record.label};
  g_signal_connect_data(record.web_view, "create", G_CALLBACK(on_create), create_hook, free_hook,
                        GConnectFlags{});
  auto* failure_hook = new HookContext{&state, record.label};
  g_signal_connect_data(record.web_view, "load-failed", G_CALLBACK(on_load_failed), failure_hook, free_hook,
                        GConnectFlags{});
  auto* permission_hook = new HookContext{&state, record.label};
  g_signal_connect_data(record.web_view, "permission-request", G_CALLBACK(on_permission_request),
                        permission_hook, free_hook, GConnectFlags{});
}

}  // namespace platform
