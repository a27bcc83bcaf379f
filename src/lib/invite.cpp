#include "lib/invite.hpp"

#include <nlohmann/json.hpp>

#include "lib/main_window.hpp"
#include "lib/shell.hpp"
#include "platform/deep_link.hpp"
#include "platform/window.hpp"
#include "url/url.hpp"

namespace drav_desktop_lib {
namespace {

constexpr std::string_view invite_prefix = "invite/";
constexpr std::size_t shortest_link = 10, longest_link = 39;  // "invite/" and 3 to 32 characters

bool is_code_character(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

void open_invite(platform::AppHandle app, std::string invite_path) {
  Shell& shell = app.state<Shell>();
  shell.pending_invite.replace(std::move(invite_path));
  if (platform::get_window(app, std::string(main_window_label)) && !settings_snapshot(shell).serverUrl.empty())
    load_main_page(app);
  show_main_window(app);
}

std::optional<std::string> parse_invite_link(std::string_view text) {
  auto link = url::parse(text);
  if (!link || (link->scheme != "drav" && link->scheme != "korvo")) return std::nullopt;
  const std::string joined = link->host.value_or("") + link->pathname();
  if (!joined.starts_with(invite_prefix) || joined.size() < shortest_link || joined.size() > longest_link)
    return std::nullopt;
  const std::string_view code = std::string_view(joined).substr(invite_prefix.size());
  for (char c : code)
    if (!is_code_character(c)) return std::nullopt;
  return "/invite/" + std::string(code);
}

void on_second_instance(platform::AppHandle app, std::vector<std::string> args, std::string) {
  platform::deep_link_handle_arguments(app, args);
  for (const auto& arg : args) {
    if (auto invite = parse_invite_link(arg)) {
      open_invite(app, std::move(*invite));
      break;
    }
  }
  show_main_window(app);
}

void on_deep_link_urls(platform::AppHandle app, const std::string& payload) {
  const auto links = nlohmann::json::parse(payload, nullptr, false);
  if (!links.is_array()) return;
  std::vector<std::string> serialised;
  for (const auto& link : links) {
    if (!link.is_string()) return;
    auto parsed = url::parse(link.get<std::string>());
    if (!parsed) return;
    serialised.push_back(parsed->href());
  }
  for (const auto& link : serialised) {
    if (auto invite = parse_invite_link(link)) {
      open_invite(app, std::move(*invite));
      return;
    }
  }
}

}  // namespace drav_desktop_lib
