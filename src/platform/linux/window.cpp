// Windows with a web view on GTK 3 and WebKitGTK.
#include "platform/window.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/linux/app_state.hpp"
#include "platform/linux/ipc.hpp"
#include "platform/linux/web_context.hpp"
#include "platform/linux/web_view_hooks.hpp"

namespace platform {
namespace {

bool no_windows_left(AppState& state) {
  std::lock_guard lock(state.windows_mutex);
  return state.windows.empty() && state.popups.empty();
}

void end_when_last_window_closed(AppState& state) {
  if (no_windows_left(state)) quit_loop(state, 0);
}

struct LabelRef {
  AppState* state;
  std::string label;
};

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ref = static_cast<LabelRef*>(data);
  WindowRecord* record = find_window_record(*ref->state, ref->label);
  if (!record || !record->event_handler) return FALSE;
  bool prevented = false;
  record->event_handler(WindowEvent{WindowEventKind::close_requested, [&] { prevented = true; }});
  return prevented;
}

void on_focus_change(GtkWindow* window, GParamSpec*, gpointer data) {
  const bool active = gtk_window_is_active(window);
  if (active) gtk_window_set_urgency_hint(window, FALSE);  // the attention asked for is had
  auto* ref = static_cast<LabelRef*>(data);
  WindowRecord* record = find_window_record(*ref->state, ref->label);
  if (!record || !record->event_handler) return;
  record->event_handler(WindowEvent{active ? WindowEventKind::focused : WindowEventKind::unfocused, {}});
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* ref = static_cast<LabelRef*>(data);
  std::unique_ptr<WindowRecord> record;
  {
    std::lock_guard lock(ref->state->windows_mutex);
    auto found = ref->state->windows.find(ref->label);
    if (found == ref->state->windows.end()) return;
    record = std::move(found->second);
    ref->state->windows.erase(found);
  }
  if (record->event_handler) record->event_handler(WindowEvent{WindowEventKind::destroyed, {}});
  end_when_last_window_closed(*ref->state);
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), "drav-extension-ready") != 0) return FALSE;
  auto* ref = static_cast<LabelRef*>(data);
  if (WindowRecord* record = find_window_record(*ref->state, ref->label)) record->web_extension_ready = true;
  return TRUE;
}

// A new document in the main frame: its command bridge introduces itself anew.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* ref = static_cast<LabelRef*>(data);
  if (WindowRecord* record = find_window_record(*ref->state, ref->label)) reset_page_state(*record);
}

GdkRGBA to_gdk(Rgba colour) {
  return GdkRGBA{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
}

void paint_background(GtkWidget* window, Rgba colour, bool transparent) {
  if (transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  // Alpha written by hand: printf's decimal point follows the locale GTK set.
  const unsigned thousandths = colour.a * 1000u / 255u;
  char rule[96];
  std::snprintf(rule, sizeof rule, "window { background-color: rgba(%u,%u,%u,%u.%03u); }", colour.r, colour.g,
                colour.b, thousandths / 1000u, thousandths % 1000u);
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void set_icon(GtkWindow* window, const std::optional<RgbaImage>& icon) {
  if (!icon || icon->width == 0 || icon->height == 0) return;
  GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, int(icon->width),
                                                int(icon->height), int(icon->width) * 4);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(pixels);
}

bool gpu_disabled(const std::string& browser_args) {
  return browser_args.find("--disable-gpu") != std::string::npos;
}

WebKitWebView* make_web_view(AppState& state, WebKitWebContext* context, const WindowOptions& options) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  connect_command_bridge(state, options.label, content);
  if (!options.initialization_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(options.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(
      settings, gpu_disabled(options.browser_args) ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  GdkRGBA background = to_gdk(options.background);
  webkit_web_view_set_background_color(view, &background);
  return view;
}

std::string initial_address(const WindowUrl& url) {
  if (const auto* local = std::get_if<LocalPage>(&url)) return local_page_url(local->path);
  return std::get<ExternalUrl>(url).url;
}

}  // namespace

WindowRecord* find_window_record(AppState& state, std::string_view label) {
  std::lock_guard lock(state.windows_mutex);
  auto found = state.windows.find(label);
  return found == state.windows.end() ? nullptr : found->second.get();
}

void track_popup(AppState& state, GtkWidget* window) {
  {
    std::lock_guard lock(state.windows_mutex);
    state.popups.push_back(window);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto* state = static_cast<AppState*>(data);
                     {
                       std::lock_guard lock(state->windows_mutex);
                       std::erase(state->popups, widget);
                     }
                     end_when_last_window_closed(*state);
                   }),
                   &state);
}

std::expected<Window, std::string> build_window(AppHandle app, WindowOptions options) {
  AppState& state = *app.raw();
  if (find_window_record(state, options.label))
    return std::unexpected("a window labelled " + options.label + " exists already");
  auto context = web_context(state);
  if (!context) return std::unexpected(context.error());

  auto record = std::make_unique<WindowRecord>();
  record->label = options.label;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window);
  gtk_window_set_title(gtk_window, options.title.c_str());
  gtk_window_set_default_size(gtk_window, options.inner_size.width, options.inner_size.height);
  if (options.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = options.min_inner_size->width;
    hints.min_height = options.min_inner_size->height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(gtk_window, options.decorations);
  set_icon(gtk_window, state.context.default_window_icon);
  paint_background(window, options.background, options.transparent);

  record->window = window;
  record->web_view = make_web_view(state, *context, options);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(record->web_view));
  gtk_widget_show(GTK_WIDGET(record->web_view));
  const std::string address = initial_address(options.url);
  record->options = std::move(options);

  auto* ref = new LabelRef{&state, record->label};
  GClosureNotify free_ref = [](gpointer data, GClosure*) { delete static_cast<LabelRef*>(data); };
  g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete_event), ref, nullptr, GConnectFlags{});
  g_signal_connect_data(window, "notify::is-active", G_CALLBACK(on_focus_change), ref, nullptr,
                        GConnectFlags{});
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), ref, free_ref, GConnectFlags{});
  g_signal_connect_swapped(record->web_view, "close", G_CALLBACK(gtk_window_close), window);
  auto* load_ref = new LabelRef{&state, record->label};
  g_signal_connect_data(record->web_view, "load-changed", G_CALLBACK(on_load_changed), load_ref, free_ref,
                        GConnectFlags{});
  auto* message_ref = new LabelRef{&state, record->label};
  g_signal_connect_data(record->web_view, "user-message-received", G_CALLBACK(on_user_message), message_ref,
                        free_ref, GConnectFlags{});

  WindowRecord& placed = *record;
  const bool visible = record->options.visible;
  {
    std::lock_guard lock(state.windows_mutex);
    state.windows.emplace(record->label, std::move(record));
  }
  connect_web_view_hooks(state, placed);
  webkit_web_view_load_uri(placed.web_view, address.c_str());
  if (visible) gtk_widget_show(window);
  return Window(app, placed.label);
}

std::optional<Window> get_window(AppHandle app, const std::string& label) {
  AppState& state = *app.raw();
  std::lock_guard lock(state.windows_mutex);
  if (!state.windows.contains(label)) return std::nullopt;
  return Window(app, label);
}

namespace {

// Runs op on the window's record on the event-loop thread.
template <typename Result, typename Op>
std::expected<Result, std::string> with_record(AppHandle app, const std::string& label, Op op) {
  std::expected<Result, std::string> result = std::unexpected("window " + label + " is gone");
  app.run_on_main_wait([&] {
    if (WindowRecord* record = find_window_record(*app.raw(), label)) {
      if constexpr (std::is_void_v<Result>) {
        op(*record);
        result = {};
      } else {
        result = op(*record);
      }
    }
  });
  return result;
}

GtkWindow* gtk_window_of(WindowRecord& record) { return GTK_WINDOW(record.window); }

}  // namespace

std::expected<void, std::string> Window::show() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) { gtk_widget_show(r.window); });
}
std::expected<void, std::string> Window::hide() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) { gtk_widget_hide(r.window); });
}
std::expected<void, std::string> Window::unminimize() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) { gtk_window_deiconify(gtk_window_of(r)); });
}
std::expected<void, std::string> Window::minimize() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) { gtk_window_iconify(gtk_window_of(r)); });
}
std::expected<void, std::string> Window::maximize() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) { gtk_window_maximize(gtk_window_of(r)); });
}
std::expected<void, std::string> Window::unmaximize() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) { gtk_window_unmaximize(gtk_window_of(r)); });
}
std::expected<void, std::string> Window::set_focus() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) {
    gtk_window_present_with_time(gtk_window_of(r), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(r.web_view));
  });
}
std::expected<void, std::string> Window::close() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) { gtk_window_close(gtk_window_of(r)); });
}
std::expected<bool, std::string> Window::is_maximized() const {
  return with_record<bool>(app_, label_,
                           [](WindowRecord& r) -> bool { return gtk_window_is_maximized(gtk_window_of(r)); });
}
std::expected<bool, std::string> Window::is_focused() const {
  return with_record<bool>(app_, label_,
                           [](WindowRecord& r) -> bool { return gtk_window_is_active(gtk_window_of(r)); });
}
std::expected<bool, std::string> Window::is_visible() const {
  return with_record<bool>(app_, label_,
                           [](WindowRecord& r) -> bool { return gtk_widget_get_visible(r.window); });
}
std::expected<void, std::string> Window::navigate(const std::string& url) const {
  return with_record<void>(app_, label_,
                           [&url](WindowRecord& r) { webkit_web_view_load_uri(r.web_view, url.c_str()); });
}
std::expected<void, std::string> Window::request_user_attention() const {
  return with_record<void>(app_, label_, [](WindowRecord& r) { gtk_window_set_urgency_hint(gtk_window_of(r), TRUE); });
}

// X11 has no way to keep one window out of another client's grabs.
std::expected<void, std::string> Window::set_capture_excluded(bool) const {
  return std::unexpected(std::string("windows cannot be kept out of screen captures on X11"));
}

std::expected<std::string, std::string> Window::url() const {
  return with_record<std::string>(app_, label_, [](WindowRecord& r) -> std::string {
    const char* uri = webkit_web_view_get_uri(r.web_view);
    return uri ? uri : "";
  });
}
std::expected<void, std::string> Window::on_window_event(
    std::function<void(const WindowEvent&)> handler) const {
  return with_record<void>(app_, label_,
                           [&handler](WindowRecord& r) { r.event_handler = std::move(handler); });
}

namespace {

struct StateWait {
  std::function<void()> then;
  GtkWidget* window = nullptr;
  gulong handler = 0;
  guint timer = 0;
};

void finish_wait(StateWait* wait) {
  if (wait->handler) g_signal_handler_disconnect(wait->window, wait->handler);
  if (wait->timer) g_source_remove(wait->timer);
  g_object_unref(wait->window);
  auto then = std::move(wait->then);
  delete wait;
  then();
}

gboolean on_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  constexpr auto watched = GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED);
  if (event->changed_mask & watched) {
    auto* wait = static_cast<StateWait*>(data);
    wait->handler = 0;  // disconnected below; the signal is still being emitted
    g_signal_handlers_disconnect_by_data(wait->window, wait);
    finish_wait(wait);
  }
  return FALSE;
}

}  // namespace

void Window::after_state_change(std::function<void()> then, std::chrono::milliseconds timeout) const {
  AppHandle app = app_;
  app.run_on_main([app, label = label_, then = std::move(then), timeout]() mutable {
    WindowRecord* record = find_window_record(*app.raw(), label);
    if (!record) {
      then();
      return;
    }
    auto* wait = new StateWait{std::move(then), GTK_WIDGET(g_object_ref(record->window))};
    // After GTK's own handler, which is what updates the maximized state.
    wait->handler = g_signal_connect_after(record->window, "window-state-event", G_CALLBACK(on_state_event), wait);
    wait->timer = g_timeout_add(
        static_cast<guint>(timeout.count()),
        +[](gpointer data) -> gboolean {
          auto* wait = static_cast<StateWait*>(data);
          wait->timer = 0;
          finish_wait(wait);
          return G_SOURCE_REMOVE;
        },
        wait);
  });
}

std::expected<void, std::string> Window::eval(std::string script) const {
  AppHandle app = app_;
  app.run_on_main([app, label = label_, script = std::move(script)] {
    if (WindowRecord* record = find_window_record(*app.raw(), label))
      webkit_web_view_evaluate_javascript(record->web_view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  });
  return {};
}

}  // namespace platform
