// The screen-cast portal's steps against a stand-in portal (fake_portal.py) on a private session
// bus (the test runs under dbus-run-session): what is asked for, and what each answer gives.
// Debian's Python runs the stand-in: it has the D-Bus bindings.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "capture/linux/portal_grant.hpp"
#include "capture/screen_cast.hpp"

extern char** environ;

namespace drav_desktop_lib {
namespace {

std::vector<nlohmann::json> read_record(const std::filesystem::path& path) {
  std::vector<nlohmann::json> calls;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
  return calls;
}

// The stand-in portal in one mode, for the life of the object.
class FakePortal {
 public:
  explicit FakePortal(const std::string& mode)
      : record_(std::filesystem::temp_directory_path() /
                ("fake-portal-" + std::to_string(getpid()) + "-" + mode)) {
    std::filesystem::remove(record_);
    const std::string script = std::string(DRAV_FAKE_PORTAL);
    const std::string record = record_.string();
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(mode.c_str()), const_cast<char*>(record.c_str()), nullptr};
    if (posix_spawn(&pid_, "/usr/bin/python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (calls().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~FakePortal() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(record_);
  }
  std::vector<nlohmann::json> calls() const { return read_record(record_); }
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const auto& call : calls()) names.push_back(call["method"]);
    return names;
  }
  nlohmann::json call(const std::string& method) const {
    for (const auto& c : calls())
      if (c["method"] == method) return c;
    return nullptr;
  }

 private:
  std::filesystem::path record_;
  pid_t pid_ = -1;
};

TEST(ScreenCastPortal, AsksForOneSourceWithTheCursorAndNothingRemembered) {
  struct Case {
    const char* mode;
    const char* types;   // what SelectSources asks for
    const char* cursor;  // the cursor mode asked for
  };
  // Windows only where the portal offers them; the cursor drawn in where it can be.
  const Case cases[] = {{"grant", "1", "1"}, {"grant-windows", "3", "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FakePortal portal(c.mode);
    auto grant = request_screen_cast();
    ASSERT_NE(grant, nullptr);
    EXPECT_EQ(grant->node, 42u);
    EXPECT_GE(grant->pipewire_fd, 0);
    const auto select = portal.call("SelectSources");
    ASSERT_TRUE(select.is_object());
    EXPECT_EQ(select["options"]["types"], c.types);
    EXPECT_EQ(select["types"]["types"], "UInt32");
    EXPECT_EQ(select["options"]["cursor_mode"], c.cursor);
    EXPECT_EQ(select["types"]["cursor_mode"], "UInt32");
    EXPECT_EQ(select["options"]["persist_mode"], "0");
    EXPECT_EQ(select["options"]["multiple"], "0");
    // The grant's end closes the portal session, once.
    end_screen_cast(*grant);
    grant.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (portal.methods().back() != "Close" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(portal.methods(), (std::vector<std::string>{"ready", "CreateSession", "SelectSources", "Start",
                                                          "OpenPipeWireRemote", "Close"}));
  }
}

TEST(ScreenCastPortal, GrantsNothingWhenCancelledRefusedOrMissing) {
  struct Case {
    const char* mode;
    std::vector<std::string> calls;  // up to the session's Close
  };
  const Case cases[] = {
      {"cancel-select", {"ready", "CreateSession", "SelectSources", "Close"}},
      {"refuse-start", {"ready", "CreateSession", "SelectSources", "Start", "Close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FakePortal portal(c.mode);
    EXPECT_EQ(request_screen_cast(), nullptr);
    EXPECT_EQ(portal.methods(), c.calls);
  }
  SCOPED_TRACE("no portal on the bus");
  EXPECT_EQ(request_screen_cast(), nullptr);
}

}  // namespace
}  // namespace drav_desktop_lib
