// The default handlers of URL schemes in mimeapps.list: what is set, what is
// kept, when the file is written, and the files that are left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/linux/mime_apps.hpp"

namespace {

namespace fs = std::filesystem;

// Each test gets its own folder from mkdtemp, and the list lives at config/mimeapps.list inside
// it; the config folder exists only once write() or a test makes it.
class MimeAppsList : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a writable array, and
    // afterwards it holds the path of the folder it made.
    char pattern[] = "/tmp/mime-apps-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  // Owner read and write come back before removal, since AnUnreadableListIsLeftAlone leaves the
  // list at mode 0200; with no list, chmod fails and nothing changes.
  void TearDown() override {
    ::chmod(list().c_str(), 0600);
    fs::remove_all(folder_);
  }
  fs::path list() const { return folder_ / "config" / "mimeapps.list"; }
  void write(const std::string& text) const {
    fs::create_directories(list().parent_path());
    // Binary mode writes the text byte for byte, as the expected contents are compared exactly.
    std::ofstream(list(), std::ios::binary) << text;
  }
  // None when the file cannot be opened, so "no file" stays apart from an empty file.
  std::optional<std::string> read() const {
    std::ifstream in(list(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path folder_;
};

// Each scheme gets a key in Default Applications naming our entry alone, and a list in Added
// Associations with our entry first and a trailing semicolon.
TEST_F(MimeAppsList, OurEntryBecomesTheDefaultAndTheFirstAddedHandler) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // none: no file
    std::string after;
  };
  // In the fourth case "other.desktop;drav.desktop;third.desktop;" becomes
  // "drav.desktop;other.desktop;third.desktop;": ours moves to the front once, the others keep
  // their order, and drav-beta, new to Default Applications, is added after that group's blank
  // last line.
  const Case cases[] = {
      {"no file yet", std::nullopt,
       "[Default "
       "Applications]\nx-scheme-handler/drav=drav.desktop\nx-scheme-handler/drav-beta=drav.desktop\n\n"
       "[Added "
       "Associations]\nx-scheme-handler/drav=drav.desktop;\nx-scheme-handler/drav-beta=drav.desktop;\n"},
      {"an empty file", "",
       "[Default "
       "Applications]\nx-scheme-handler/drav=drav.desktop\nx-scheme-handler/drav-beta=drav.desktop\n\n"
       "[Added "
       "Associations]\nx-scheme-handler/drav=drav.desktop;\nx-scheme-handler/drav-beta=drav.desktop;\n"},
      {"other groups, keys and comments stay",
       "# kept by hand\n[Default Applications]\ntext/html=browser.desktop\n\n# removed ones\n"
       "[Removed Associations]\nimage/png=viewer.desktop;\n",
       // GLib's key files add keys after a group's last line, blank or comment.
       "# kept by hand\n\n[Default Applications]\ntext/html=browser.desktop\n\n# removed ones\n"
       "x-scheme-handler/drav=drav.desktop\nx-scheme-handler/drav-beta=drav.desktop\n\n[Removed "
       "Associations]\n"
       "image/png=viewer.desktop;\n\n"
       "[Added "
       "Associations]\nx-scheme-handler/drav=drav.desktop;\nx-scheme-handler/drav-beta=drav.desktop;\n"},
      {"other handlers of the scheme stay behind ours, ours once",
       "[Default Applications]\nx-scheme-handler/drav=other.desktop\n\n[Added Associations]\n"
       "x-scheme-handler/drav=other.desktop;drav.desktop;third.desktop;\n"
       "x-scheme-handler/drav-beta=drav.desktop;other.desktop;\n",
       "[Default "
       "Applications]\nx-scheme-handler/drav=drav.desktop\n\nx-scheme-handler/drav-beta=drav.desktop\n\n"
       "[Added Associations]\nx-scheme-handler/drav=drav.desktop;other.desktop;third.desktop;\n"
       "x-scheme-handler/drav-beta=drav.desktop;other.desktop;\n"},
      {"a removal of ours goes, another one stays",
       "[Removed Associations]\nx-scheme-handler/drav=drav.desktop;\n"
       "x-scheme-handler/drav-beta=other.desktop;drav.desktop;\n",
       "[Removed Associations]\nx-scheme-handler/drav-beta=other.desktop;\n\n"
       "[Default "
       "Applications]\nx-scheme-handler/drav=drav.desktop\nx-scheme-handler/drav-beta=drav.desktop\n\n"
       "[Added "
       "Associations]\nx-scheme-handler/drav=drav.desktop;\nx-scheme-handler/drav-beta=drav.desktop;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the whole config folder makes each case start from exactly its own before text, or
    // from no file at all.
    fs::remove_all(list().parent_path());
    if (c.before) write(*c.before);
    // ASSERT ends the loop at the first refusal, so later cases never see a half-set list.
    ASSERT_TRUE(platform::set_default_scheme_handlers(list(), "drav.desktop", {"drav", "drav-beta"}));
    EXPECT_EQ(read(), c.after);
  }
}

// The list already names ours as default and first added, so nothing may be written: the same
// text, the same inode (a replacement file would carry a new one), and no ".new" file left beside
// it.
TEST_F(MimeAppsList, AlreadyOursIsNotWrittenAgain) {
  // Spacing a rewrite would not keep.
  const std::string text =
      "[Added Associations]\nx-scheme-handler/drav = drav.desktop;other.desktop;\n\n"
      "[Default Applications]\nx-scheme-handler/drav = drav.desktop\n";
  write(text);
  // The struct keyword tells the type stat apart from the function stat.
  struct stat before {};
  ASSERT_EQ(::stat(list().c_str(), &before), 0);
  ASSERT_TRUE(platform::set_default_scheme_handlers(list(), "drav.desktop", {"drav"}));
  struct stat after {};
  ASSERT_EQ(::stat(list().c_str(), &after), 0);
  EXPECT_EQ(read(), text);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(list().string() + ".new"));
}

// Three lists that are refused, each with its own error text, and none of them may change.
TEST_F(MimeAppsList, ListsThatCannotBeUsedAreLeftAlone) {
  const std::string theirs = "[Default Applications]\ntext/html=browser.desktop\n";
  const fs::path target = folder_ / "dotfiles" / "mimeapps.list";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << theirs;
  fs::create_directories(list().parent_path());

  // The list is a link to a file in another folder; the link must stay a link, and its target is
  // checked unchanged at the end.
  fs::create_symlink(target, list());
  auto linked = platform::set_default_scheme_handlers(list(), "drav.desktop", {"drav"});
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("symbolic link"), std::string::npos) << linked.error();
  EXPECT_TRUE(fs::is_symlink(list()));
  fs::remove(list());

  // A folder where the list should be.
  fs::create_directory(list());
  auto folder = platform::set_default_scheme_handlers(list(), "drav.desktop", {"drav"});
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("not a regular file"), std::string::npos) << folder.error();
  fs::remove(list());

  // A line inside a group with no "=" cannot be parsed, so the file is left exactly as it was.
  write("[Default Applications]\nthis line is no key\n");
  auto garbled = platform::set_default_scheme_handlers(list(), "drav.desktop", {"drav"});
  ASSERT_FALSE(garbled);
  // rfind with position 0 matches only at the start, so this checks that the error begins with
  // "cannot read" and the path.
  EXPECT_EQ(garbled.error().rfind("cannot read " + list().string(), 0), 0u) << garbled.error();
  EXPECT_EQ(read(), "[Default Applications]\nthis line is no key\n");

  // The link's target still holds its first text, so nothing was written through the link.
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), theirs);
}

TEST_F(MimeAppsList, AnUnreadableListIsLeftAlone) {
  // Root ignores permission bits and could read the list, so the refusal cannot happen there.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write("[Default Applications]\n");
  ::chmod(list().c_str(), 0200);
  // Mode 0200 allows writing but not reading; a list that cannot be read must not be overwritten.
  auto unreadable = platform::set_default_scheme_handlers(list(), "drav.desktop", {"drav"});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().rfind("cannot read " + list().string(), 0), 0u) << unreadable.error();
  ::chmod(list().c_str(), 0600);
  // Read permission has to come back before the fixture's read() can check the contents.
  EXPECT_EQ(read(), "[Default Applications]\n");
}

// Each scheme would make a bad key: empty, beginning with a digit, a newline that would add a line
// of its own, brackets like a group header, or an "=" that splits the key.
TEST_F(MimeAppsList, ASchemeThatCannotBeAKeyWritesNothing) {
  for (const char* scheme : {"", "1drav", "drav\nx=y", "dr[av]", "drav=x"}) {
    SCOPED_TRACE(scheme);
    // The valid "drav" comes first, yet nothing is written, so every scheme is checked before the
    // file is touched.
    EXPECT_FALSE(platform::set_default_scheme_handlers(list(), "drav.desktop", {"drav", scheme}));
    EXPECT_FALSE(fs::exists(list()));
  }
}

}  // namespace
