// Drives the platform's tray icon for tray_dbus_test.py.
//
//   tray_probe decode FILE   decodes FILE with decode_png on a worker thread,
//                            before any QApplication exists, and prints
//                            "<width> <height> <rgba as hex>" or "error <text>".
//   tray_probe               runs a QApplication and reads one JSON command a
//                            line on stdin, on a thread of its own:
//     {"op":"build","id":..,"tooltip":..,"width":..,"height":..,"rgba":"<hex>",
//      "menu_on_left_click":bool,"menu":[entry..]}      -> "built" | "error <text>"
//     {"op":"menu","id":..,"menu":[entry..]}            -> "menu-set" | "error <text>"
//     {"op":"exists","id":..}                           -> "exists 0|1"
//     {"op":"on_click","id":..,"entry":..,"menu":[entry..]}  -> "ok"; a click
//         on that entry then sets this menu from inside its handler
//   where entry is {"kind":"item|check|separator","id":..,"text":..,
//   "enabled":bool,"checked":bool}. It prints "menu-event <id>" and
//   "icon-event <kind> <button> <state>" as the icon reports them, and quits
//   at the end of stdin.
#include <QApplication>
#include <QMetaObject>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/linux/app_state.hpp"
#include "platform/tray.hpp"

namespace {

std::mutex output_mutex;

// Menus to set from a menu event's handler, by tray and entry id.
std::mutex reply_mutex;
std::map<std::pair<std::string, std::string>, platform::TrayMenu> replies;

void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(std::uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

platform::TrayMenu menu_of(const nlohmann::json& entries) {
  using Kind = platform::MenuEntry::Kind;
  platform::TrayMenu menu;
  for (const auto& entry : entries) {
    const std::string kind = entry.value("kind", "item");
    menu.push_back(platform::MenuEntry{
        .kind = kind == "check" ? Kind::check : kind == "separator" ? Kind::separator : Kind::item,
        .id = entry.value("id", ""),
        .text = entry.value("text", ""),
        .enabled = entry.value("enabled", true),
        .checked = entry.value("checked", false),
    });
  }
  return menu;
}

const char* name_of(platform::TrayIconEvent::Kind kind) {
  using Kind = platform::TrayIconEvent::Kind;
  switch (kind) {
    case Kind::click: return "click";
    case Kind::double_click: return "double_click";
    case Kind::enter: return "enter";
    case Kind::move: return "move";
    case Kind::leave: return "leave";
  }
  return "?";
}

const char* name_of(platform::TrayIconEvent::Button button) {
  using Button = platform::TrayIconEvent::Button;
  return button == Button::left ? "left" : button == Button::right ? "right" : "middle";
}

int decode(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::thread worker([&] {
    auto image = platform::decode_png(png);
    if (!image)
      say("error " + image.error());
    else
      say(std::to_string(image->width) + " " + std::to_string(image->height) + " " + hex(image->rgba));
  });
  worker.join();
  return 0;
}

void handle(platform::AppHandle app, const nlohmann::json& command) {
  const std::string op = command.value("op", "");
  const std::string id = command.value("id", "");
  if (op == "build") {
    platform::TrayOptions options{
        .id = id,
        .image = {command.value("width", 0u), command.value("height", 0u), unhex(command.value("rgba", ""))},
        .tooltip = command.value("tooltip", ""),
        .menu = menu_of(command.value("menu", nlohmann::json::array())),
        .menu_on_left_click = command.value("menu_on_left_click", false),
        .on_menu_event =
            [id](platform::AppHandle app, const std::string& entry) {
              say("menu-event " + entry);
              std::unique_lock lock(reply_mutex);
              auto reply = replies.find({id, entry});
              if (reply == replies.end()) return;
              platform::TrayMenu menu = reply->second;
              lock.unlock();
              if (auto set = platform::set_tray_menu(app, id, std::move(menu)); !set) say("error " + set.error());
            },
        .on_icon_event =
            [](platform::AppHandle, const platform::TrayIconEvent& event) {
              say(std::string("icon-event ") + name_of(event.kind) + " " + name_of(event.button) + " " +
                  (event.state == platform::TrayIconEvent::State::down ? "down" : "up"));
            },
    };
    std::expected<void, std::string> built;
    app.run_on_main_wait([&] { built = platform::build_tray(app, std::move(options)); });
    say(built ? "built" : "error " + built.error());
  } else if (op == "menu") {
    auto set = platform::set_tray_menu(app, id, menu_of(command.value("menu", nlohmann::json::array())));
    say(set ? "menu-set" : "error " + set.error());
  } else if (op == "on_click") {
    std::lock_guard lock(reply_mutex);
    replies[{id, command.value("entry", "")}] = menu_of(command.value("menu", nlohmann::json::array()));
    say("ok");
  } else if (op == "exists") {
    say(std::string("exists ") + (platform::tray_exists(app, id) ? "1" : "0"));
  } else {
    say("error unknown op " + op);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "decode") return decode(argv[2]);

  QApplication application(argc, argv);
  application.setQuitOnLastWindowClosed(false);
  // The application record that AppBuilder::build would make, reduced to
  // what the tray needs: the event-loop thread and the toolkit.
  auto* state = new platform::AppState();  // lives as long as the process
  state->main_thread = std::this_thread::get_id();
  state->application = &application;
  const platform::AppHandle app(state);

  std::thread reader([app] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      try {
        handle(app, nlohmann::json::parse(line));
      } catch (const nlohmann::json::exception& error) {
        say(std::string("error ") + error.what());
      }
    }
    QMetaObject::invokeMethod(qApp, [] { QApplication::quit(); }, Qt::QueuedConnection);
  });
  const int code = application.exec();
  reader.join();
  return code;
}
