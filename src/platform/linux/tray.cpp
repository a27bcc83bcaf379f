// Tray icons as GtkStatusIcon, which system trays of the XEmbed kind host.
// GtkStatusIcon is deprecated in GTK 3 without a replacement inside GTK
// (status notifier items need a library that cannot report a left click);
// the deprecation warnings are silenced here, in this file only, until the
// shell moves to a toolkit with its own tray support.
#include "platform/tray.hpp"

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/linux/app_state.hpp"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace platform {
namespace {

struct Tray {
  AppHandle app;
  TrayOptions options;
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
};

struct Trays {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Tray>> by_id;
};

Trays& trays() {
  static auto* all = new Trays();  // lives as long as the process
  return *all;
}

Tray* find_tray(const std::string& id) {
  std::lock_guard lock(trays().mutex);
  auto found = trays().by_id.find(id);
  return found == trays().by_id.end() ? nullptr : found->second.get();
}

struct EntryRef {
  Tray* tray;
  std::string id;
};

void on_entry_activate(GtkMenuItem*, gpointer data) {
  auto* ref = static_cast<EntryRef*>(data);
  if (ref->tray->options.on_menu_event) ref->tray->options.on_menu_event(ref->tray->app, ref->id);
}

GtkWidget* make_menu(Tray& tray, const TrayMenu& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : entries) {
    GtkWidget* item = nullptr;
    if (entry.kind == MenuEntry::Kind::separator) {
      item = gtk_separator_menu_item_new();
    } else if (entry.kind == MenuEntry::Kind::check) {
      item = gtk_check_menu_item_new_with_label(entry.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
    } else {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    if (entry.kind != MenuEntry::Kind::separator)
      g_signal_connect_data(item, "activate", G_CALLBACK(on_entry_activate), new EntryRef{&tray, entry.id},
                            [](gpointer data, GClosure*) { delete static_cast<EntryRef*>(data); }, GConnectFlags{});
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // The menu itself stays unshown until it pops up: showing it would map
  // its popup window.
  return g_object_ref_sink(menu);
}

void popup_menu(Tray& tray) {
  if (tray.menu) gtk_menu_popup_at_pointer(GTK_MENU(tray.menu), nullptr);
}

TrayIconEvent::Button button_of(guint button) {
  if (button == 3) return TrayIconEvent::Button::right;
  if (button == 2) return TrayIconEvent::Button::middle;
  return TrayIconEvent::Button::left;
}

void report(Tray& tray, const TrayIconEvent& event) {
  if (tray.options.on_icon_event) tray.options.on_icon_event(tray.app, event);
}

gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  const auto button = button_of(event->button);
  if (event->type == GDK_2BUTTON_PRESS) {
    report(tray, {TrayIconEvent::Kind::double_click, button, TrayIconEvent::State::down});
    return TRUE;
  }
  if (event->type != GDK_BUTTON_PRESS) return TRUE;
  report(tray, {TrayIconEvent::Kind::click, button, TrayIconEvent::State::down});
  if (button == TrayIconEvent::Button::right ||
      (button == TrayIconEvent::Button::left && tray.options.menu_on_left_click))
    popup_menu(tray);
  return TRUE;
}

gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  report(tray, {TrayIconEvent::Kind::click, button_of(event->button), TrayIconEvent::State::up});
  return TRUE;
}

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  GBytes* pixels = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                int(image.height), int(image.width) * 4);
  g_bytes_unref(pixels);
  return pixbuf;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::unexpected(std::string("no PNG decoder"));
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* decoded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::string message = error ? error->message : "not a PNG image";
  if (error) g_error_free(error);
  if (!decoded) {
    g_object_unref(loader);
    return std::unexpected(message);
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  RgbaImage image{std::uint32_t(gdk_pixbuf_get_width(rgba)), std::uint32_t(gdk_pixbuf_get_height(rgba)), {}};
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.reserve(std::size_t(image.width) * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y)
    image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + image.width * 4);
  g_object_unref(rgba);
  return image;
}

std::expected<void, std::string> build_tray(AppHandle app, TrayOptions options) {
  if (find_tray(options.id)) return std::unexpected("a tray icon " + options.id + " exists already");
  auto tray = std::make_unique<Tray>(Tray{app, std::move(options)});
  GdkPixbuf* pixbuf = pixbuf_of(tray->options.image);
  tray->icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  if (!tray->icon) return std::unexpected(std::string("cannot make the tray icon"));
  gtk_status_icon_set_tooltip_text(tray->icon, tray->options.tooltip.c_str());
  tray->menu = make_menu(*tray, tray->options.menu);
  g_signal_connect(tray->icon, "button-press-event", G_CALLBACK(on_button_press), tray.get());
  g_signal_connect(tray->icon, "button-release-event", G_CALLBACK(on_button_release), tray.get());
  gtk_status_icon_set_visible(tray->icon, TRUE);
  std::lock_guard lock(trays().mutex);
  trays().by_id.emplace(tray->options.id, std::move(tray));
  return {};
}

bool tray_exists(AppHandle, const std::string& id) { return find_tray(id) != nullptr; }

std::expected<void, std::string> set_tray_menu(AppHandle app, const std::string& id, TrayMenu menu) {
  std::expected<void, std::string> result = std::unexpected("no tray icon " + id);
  app.run_on_main_wait([&] {
    Tray* tray = find_tray(id);
    if (!tray) return;
    GtkWidget* old = tray->menu;
    tray->options.menu = std::move(menu);
    tray->menu = make_menu(*tray, tray->options.menu);
    if (old) {
      gtk_widget_destroy(old);
      g_object_unref(old);
    }
    result = {};
  });
  return result;
}

}  // namespace platform
