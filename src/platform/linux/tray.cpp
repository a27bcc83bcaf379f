// Tray icons as QSystemTrayIcon. Qt publishes the icon as a status notifier
// item on the session bus (its menu as a D-Bus menu) when a watcher with a
// host runs, and falls back to an XEmbed tray icon otherwise.
#include "platform/tray.hpp"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QSystemTrayIcon>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/linux/tray_host.hpp"

#include "platform/linux/png.hpp"

namespace platform {
namespace {

struct Tray {
  AppHandle app;
  TrayOptions options;
  bool on_the_bus = false;          // a status notifier item, else an XEmbed icon
  QSystemTrayIcon* icon = nullptr;  // never deleted: the icon lives as long as the process
  QMenu* menu = nullptr;            // likewise; it may be open whenever the menu changes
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

// Entry texts are shown as given: a lone '&' would mark a mnemonic. (On the
// bus Qt still sends the first "&&" as "_&", which hosts show as an
// underlined '&'.)
QString entry_text(const std::string& text) {
  return QString::fromStdString(text).replace(u'&', QStringLiteral("&&"));
}

void report(Tray& tray, const TrayIconEvent& event) {
  if (tray.options.on_icon_event) tray.options.on_icon_event(tray.app, event);
}

void apply(QAction& action, const MenuEntry& entry) {
  action.setText(entry_text(entry.text));
  action.setEnabled(entry.enabled);
  if (entry.kind == MenuEntry::Kind::check) action.setChecked(entry.checked);
}

void add_actions(Tray& tray, const TrayMenu& entries) {
  for (const auto& entry : entries) {
    if (entry.kind == MenuEntry::Kind::separator) {
      tray.menu->addSeparator();
      continue;
    }
    auto* action = new QAction(tray.menu);  // owned by the menu
    action->setCheckable(entry.kind == MenuEntry::Kind::check);
    apply(*action, entry);
    tray.menu->addAction(action);
    Tray* owner = &tray;
    QObject::connect(action, &QAction::triggered, tray.menu, [owner, id = entry.id] {
      // The handler may replace the menu, and with it this connection.
      const std::string entry_id = id;
      if (owner->options.on_menu_event) owner->options.on_menu_event(owner->app, entry_id);
    });
  }
}

// Same kinds and ids in the same order: the actions can be updated in place.
bool same_shape(const TrayMenu& a, const TrayMenu& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].kind != b[i].kind || a[i].id != b[i].id) return false;
  return true;
}

void replace_menu(Tray& tray, TrayMenu entries) {
  const QList<QAction*> actions = tray.menu->actions();
  if (same_shape(tray.options.menu, entries) && actions.size() == qsizetype(entries.size())) {
    // In place: an open menu stays open, and the entries keep their ids on
    // the bus.
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].kind != MenuEntry::Kind::separator) apply(*actions[qsizetype(i)], entries[i]);
  } else {
    // The menu itself stays: it may be open. Qt closes an open menu that is
    // left without actions even for a moment, so the new actions go in
    // before the old ones come out; those are deleted once control is back
    // in the event loop, since this may run inside one's handler.
    add_actions(tray, entries);
    for (QAction* action : actions) {
      tray.menu->removeAction(action);
      action->deleteLater();
    }
  }
  tray.options.menu = std::move(entries);
}

void on_activated(Tray& tray, QSystemTrayIcon::ActivationReason reason) {
  using Event = TrayIconEvent;
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      report(tray, {Event::Kind::click, Event::Button::left, Event::State::up});
      if (tray.options.menu_on_left_click) tray.menu->popup(QCursor::pos());
      break;
    case QSystemTrayIcon::DoubleClick:
      report(tray, {Event::Kind::double_click, Event::Button::left, Event::State::down});
      break;
    case QSystemTrayIcon::MiddleClick:
      report(tray, {Event::Kind::click, Event::Button::middle, Event::State::up});
      break;
    case QSystemTrayIcon::Context:
      report(tray, {Event::Kind::click, Event::Button::right, Event::State::up});
      // Hosts that show the item's D-Bus menu themselves never call its
      // ContextMenu; those that call it (swaybar, say) expect the item to
      // open its own menu. An XEmbed icon's menu Qt opens itself.
      if (tray.on_the_bus) tray.menu->popup(QCursor::pos());
      break;
    case QSystemTrayIcon::Unknown:
      break;
  }
}

}  // namespace

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  if (png.size() > std::size_t(INT_MAX)) return std::unexpected(std::string("not a PNG image"));
  const QImage decoded = read_png(png);
  if (decoded.isNull()) return std::unexpected(std::string("not a PNG image"));
  const QImage rgba = decoded.convertToFormat(QImage::Format_RGBA8888);
  RgbaImage image{std::uint32_t(rgba.width()), std::uint32_t(rgba.height()), {}};
  const std::size_t row = std::size_t(image.width) * 4;
  image.rgba.resize(row * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + y * row, rgba.constScanLine(int(y)), row);
  return image;
}

std::expected<void, std::string> build_tray(AppHandle app, TrayOptions options) {
  if (find_tray(options.id)) return std::unexpected("a tray icon " + options.id + " exists already");
  const RgbaImage& image = options.image;
  if (image.width == 0 || image.height == 0 || image.width > INT_MAX / 4 || image.height > INT_MAX ||
      image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return std::unexpected("the image of tray icon " + options.id + " is not width x height RGBA pixels");

  // The toolkit asks the same question once, as it makes its first icon.
  auto tray = std::make_unique<Tray>(Tray{app, std::move(options), status_notifier_host_present()});
  const RgbaImage& pixels = tray->options.image;
  const QImage picture =
      QImage(pixels.rgba.data(), int(pixels.width), int(pixels.height), int(pixels.width) * 4,
             QImage::Format_RGBA8888)
          .copy();  // the wrapper borrows the bytes; the icon keeps its own
  tray->icon = new QSystemTrayIcon(QIcon(QPixmap::fromImage(picture)));
  tray->icon->setToolTip(QString::fromStdString(tray->options.tooltip));
  tray->menu = new QMenu();
  add_actions(*tray, tray->options.menu);
  tray->icon->setContextMenu(tray->menu);
  Tray* owner = tray.get();
  QObject::connect(tray->icon, &QSystemTrayIcon::activated, tray->icon,
                   [owner](QSystemTrayIcon::ActivationReason reason) { on_activated(*owner, reason); });
  tray->icon->show();
  std::lock_guard lock(trays().mutex);
  trays().by_id.emplace(owner->options.id, std::move(tray));
  return {};
}

bool tray_exists(AppHandle, const std::string& id) { return find_tray(id) != nullptr; }

bool tray_host_present(AppHandle) {
  std::optional<bool> on_the_bus;
  {
    std::lock_guard lock(trays().mutex);
    if (!trays().by_id.empty()) on_the_bus = trays().by_id.begin()->second->on_the_bus;
  }
  if (on_the_bus) return *on_the_bus ? status_notifier_host_present() : xembed_tray_present();
  return status_notifier_host_present() || xembed_tray_present();
}

std::expected<void, std::string> set_tray_menu(AppHandle app, const std::string& id, TrayMenu menu) {
  std::expected<void, std::string> result = std::unexpected("no tray icon " + id);
  app.run_on_main_wait([&] {
    Tray* tray = find_tray(id);
    if (!tray) return;
    replace_menu(*tray, std::move(menu));
    result = {};
  });
  return result;
}

}  // namespace platform
