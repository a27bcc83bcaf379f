// Which desktop entry handles the URL schemes: the program's own hidden one,
// or an installed one, which the hidden one must not shadow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/scheme_handler_entry.hpp"

namespace {

namespace fs = std::filesystem;

// The entry's file name, the same in the user's folder and in every system folder.
constexpr const char* id = "chat.drav.desktop.desktop";

// The Exec path has a space in it, so the entry must quote it (see the next test).
const std::string own_text = platform::scheme_handler_entry("DRAV", "/opt/drav app/drav_desktop",
                                                            "chat.drav.desktop", {"drav", "korvo"});
// It has no Icon line and no X-DRAV-URL-Handler key, yet it still counts as the program's own;
// with an Icon line added it no longer does.
const std::string earlier_own_text =
    "[Desktop Entry]\nType=Application\nName=DRAV\nExec=/old/build/drav_desktop %u\nTerminal=false\n"
    "NoDisplay=true\nMimeType=x-scheme-handler/drav;x-scheme-handler/korvo;\n";
// An installed entry has an Icon and Categories and no NoDisplay line.
const std::string installed_text =
    "[Desktop Entry]\nType=Application\nName=DRAV\nExec=/usr/bin/drav_desktop %u\nIcon=chat.drav.desktop\n"
    "Categories=Network;Chat;\nMimeType=x-scheme-handler/drav;x-scheme-handler/korvo;\n";
// What a menu editor writes to hide the installed entry: the user's choice.
const std::string hidden_by_the_user = installed_text + "NoDisplay=true\n";

// %u passes the link to the executable, and NoDisplay=true keeps the entry out of menus.
TEST(SchemeHandlerEntry, StartsTheRunningExecutableWithTheLinkAndShowsTheIcon) {
  EXPECT_EQ(own_text,
            "[Desktop Entry]\nType=Application\nName=DRAV\nExec=\"/opt/drav app/drav_desktop\" %u\n"
            "Icon=chat.drav.desktop\nTerminal=false\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/drav;x-scheme-handler/korvo;\nX-DRAV-URL-Handler=true\n");
}

TEST(SchemeHandlerEntry, TellsTheProgramsOwnEntriesFromOthers) {
  const std::pair<std::string, bool> cases[] = {
      {own_text, true},
      {earlier_own_text, true},
      {installed_text, false},
      {hidden_by_the_user, false},
      {earlier_own_text + "Icon=x\n", false},
      {"not a key file", false},
  };
  // Each pair is the entry's text and whether it should count as the program's own.
  for (const auto& [text, own] : cases) EXPECT_EQ(platform::is_own_scheme_handler(text), own) << text;
}

// A temporary root holds the user's folder and two system folders; the table test puts entries
// only in the second system folder, the link test only in the first.
class SchemeHandlerFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/scheme-handler-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path user() const { return root_ / "home" / "applications"; }
  fs::path system(int n) const { return root_ / ("system" + std::to_string(n)) / "applications"; }
  void write(const fs::path& folder, const std::string& text) const {
    fs::create_directories(folder);
    std::ofstream(folder / id, std::ios::binary) << text;
  }
  std::optional<std::string> user_entry() const {
    std::ifstream in(user() / id, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The system folders are passed in order, first then second.
  std::expected<void, std::string> settle() const {
    return platform::settle_scheme_handler_entry(user(), {system(1), system(2)}, id, own_text);
  }

  fs::path root_;
};

// user_after of none means the user's folder must end with no entry at all.
TEST_F(SchemeHandlerFolders, TheInstalledEntryHandlesTheSchemesWhereThereIsOne) {
  struct Case {
    const char* what;
    std::optional<std::string> user_before;    // none: no entry in the user's folder
    std::optional<std::string> system_before;  // in the second system folder
    std::optional<std::string> user_after;
  };
  const Case cases[] = {
      {"not installed: the hidden entry is written", std::nullopt, std::nullopt, own_text},
      {"not installed: an earlier one is brought up to date", earlier_own_text, std::nullopt, own_text},
      {"installed: no second entry", std::nullopt, installed_text, std::nullopt},
      {"installed: the hidden one that shadowed it goes", own_text, installed_text, std::nullopt},
      {"installed: an earlier version's hidden one goes", earlier_own_text, installed_text, std::nullopt},
      {"installed: the user's own override stays", hidden_by_the_user, installed_text, hidden_by_the_user},
      {"installed in the user's folder itself: left as it is", installed_text, std::nullopt, installed_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the user's folder and the second system folder are cleared, since nothing in this test
    // writes to the first.
    fs::remove_all(root_ / "home");
    fs::remove_all(system(2));
    if (c.user_before) write(user(), *c.user_before);
    if (c.system_before) write(system(2), *c.system_before);
    const auto settled = settle();
    // Settling succeeds in every case; the error is printed when it does not.
    ASSERT_TRUE(settled.has_value()) << settled.error();
    EXPECT_EQ(user_entry(), c.user_after);
  }
}

// The user's entry is a link to the installed entry in the first system folder; settling keeps the
// link, and reading through it still gives the installed text.
TEST_F(SchemeHandlerFolders, ALinkInTheUsersFolderIsLeftAlone) {
  write(system(1), installed_text);
  fs::create_directories(user());
  fs::create_symlink(system(1) / id, user() / id);
  ASSERT_TRUE(settle().has_value());
  EXPECT_TRUE(fs::is_symlink(user() / id));
  EXPECT_EQ(user_entry(), installed_text);
}

}  // namespace
