#include "lib/tray.hpp"

#include <gtest/gtest.h>

namespace drav_desktop_lib {
namespace {

UpdateStatus status(std::string_view state, std::optional<std::string> version = {},
                    std::optional<std::uint32_t> percent = {}) {
  UpdateStatus s;
  s.state = state;
  s.version = std::move(version);
  s.percent = percent;
  return s;
}

TEST(TrayUpdateEntry, FollowsTheUpdateState) {
  const std::pair<UpdateStatus, UpdateEntry> cases[] = {
      {status(update_state::downloading, "1.2.0", 37), {"Downloading update\u2026 37%", false}},
      {status(update_state::downloading), {"Downloading update\u2026 0%", false}},
      {status(update_state::available, "1.2.0"), {"Download and install update (1.2.0)", true}},
      {status(update_state::available), {"Download and install update ()", true}},
      {status(update_state::ready, "1.2.0"), {"Restart to update (1.2.0)", true}},
      {status(update_state::ready), {"Restart to update ()", true}},
      {status(update_state::idle), {"Check for updates", true}},
      {status(update_state::checking), {"Check for updates", true}},
      {status(update_state::none, "1.0.0"), {"Check for updates", true}},
      {status(update_state::error, "1.2.0", 50), {"Check for updates", true}},
  };
  for (const auto& [given, expected] : cases) {
    const UpdateEntry got = update_entry(given);
    EXPECT_EQ(got.text, expected.text) << given.state;
    EXPECT_EQ(got.enabled, expected.enabled) << given.state;
  }
}

TEST(TrayMenu, HasSevenEntriesInOrder) {
  using Kind = platform::MenuEntry::Kind;
  const auto menu = tray_menu(status(update_state::idle), true);
  ASSERT_EQ(menu.size(), 7u);
  const std::tuple<Kind, const char*, const char*> expected[] = {
      {Kind::item, "open", "Open DRAV"},        {Kind::separator, "", ""},
      {Kind::item, "update", "Check for updates"}, {Kind::item, "server", "Change server\u2026"},
      {Kind::check, "tray", "Close to tray"},   {Kind::separator, "", ""},
      {Kind::item, "quit", "Quit DRAV"},
  };
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].kind, std::get<0>(expected[i])) << i;
    EXPECT_EQ(menu[i].id, std::get<1>(expected[i])) << i;
    EXPECT_EQ(menu[i].text, std::get<2>(expected[i])) << i;
  }
  EXPECT_TRUE(menu[4].checked);
  EXPECT_FALSE(tray_menu(status(update_state::idle), false)[4].checked);
}

TEST(TrayUpdateStep, InstallsDownloadsOrChecks) {
  using enum UpdateStep;
  const std::tuple<std::string_view, bool, UpdateStep> cases[] = {
      {update_state::ready, false, install},     {update_state::available, true, download},
      {update_state::error, true, download},     {update_state::available, false, check},
      {update_state::error, false, check},       {update_state::checking, true, check},
      {update_state::idle, false, check},        {update_state::none, true, check},
      {update_state::downloading, true, check},
  };
  for (const auto& [state, pending, step] : cases) EXPECT_EQ(update_step(state, pending), step) << state;
}

}  // namespace
}  // namespace drav_desktop_lib
