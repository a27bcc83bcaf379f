#include "lib/activity.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/locid.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

extern char** environ;

namespace drav_desktop_lib {
namespace {

using namespace std::string_literals;
using nlohmann::json;

std::string show(const std::optional<std::string_view>& title) {
  return title ? "\"" + std::string(*title) + "\"" : "none";
}

TEST(GameTable, FixedRowsStandWhereTheyBelong) {
  EXPECT_EQ(game_table.front().exe, "cs2.exe");
  EXPECT_EQ(game_table.front().title, "Counter-Strike 2");
  EXPECT_EQ(game_table[12].exe, "javaw.exe#minecraft");
  EXPECT_EQ(game_table[12].title, "Minecraft");
  EXPECT_EQ(game_table[62].exe, "civilizationvi.exe");
  EXPECT_TRUE(game_table[62].title.ends_with(" Civilization VI")) << game_table[62].title;
  EXPECT_EQ(game_table.back().exe, "hogwartslegacy.exe");
  EXPECT_EQ(game_table.back().title, "Hogwarts Legacy");
}

// Every key, as written and in capitals, finds its own row's title: no key is shadowed or
// broken by the lower-casing of its blanks, '!', '#', '-' or '_'.
TEST(GameTable, EveryKeyMatchesItsTitleInAnyCase) {
  for (const GameRow& row : game_table) {
    std::string upper(row.exe);
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(show(game_for_name(row.exe)), show(row.title)) << row.exe;
    EXPECT_EQ(show(game_for_name(upper)), show(row.title)) << upper;
  }
}

TEST(GameMatching, ComparesTheWholeLowerCasedName) {
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"cs2.exe", "Counter-Strike 2"},
      {"CS2.EXE", "Counter-Strike 2"},
      {"Cs2.ExE", "Counter-Strike 2"},
      {"League Of Legends.exe", "League of Legends"},
      {"OSU!.EXE", "osu!"},
      {"Warframe.x64.exe", "Warframe"},
      // U+212A KELVIN SIGN lower-cases to 'k' under the Unicode mapping.
      {"ROC\u212AETLEAGUE.EXE", "Rocket League"},
      {"JAVAW.EXE#MINECRAFT", "Minecraft"},
      {"cs2", std::nullopt},
      {"cs2.ex", std::nullopt},
      {"cs2.exe ", std::nullopt},
      {" cs2.exe", std::nullopt},
      {"xcs2.exe", std::nullopt},
      {"cs2.exe.bak", std::nullopt},
      {"cs2.exe\0"s, std::nullopt},
      {"C:\\Games\\cs2.exe", std::nullopt},  // paths are cut by the process lister
      {"/games/cs2.exe", std::nullopt},
      {"\xff"
       "cs2.exe",
       std::nullopt},
      {"javaw.exe", std::nullopt},  // the Java runtime alone is not Minecraft
      {"bash", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, title] : cases) EXPECT_EQ(show(game_for_name(name)), show(title)) << name;
}

TEST(GameMatching, ProcessOrderDecidesNotTableOrder) {
  const std::pair<std::vector<std::string>, std::optional<std::string_view>> cases[] = {
      {{}, std::nullopt},
      {{"bash", "systemd", "Xvfb"}, std::nullopt},
      {{"bash", "CS2.exe", "sleep"}, "Counter-Strike 2"},
      // cs2.exe is the table's first row, yet hades.exe runs first.
      {{"init", "hades.exe", "cs2.exe"}, "Hades"},
      {{"cs2.exe", "hades.exe"}, "Counter-Strike 2"},
      {{"bg3_dx11.exe", "bg3.exe"}, "Baldur's Gate 3"},
      {{"xcs2.exe", "hades2.exe"}, "Hades II"},
  };
  for (const auto& [names, title] : cases)
    EXPECT_EQ(show(find_game(names)), show(title)) << testing::PrintToString(names);
}

TEST(LowerCase, FullUnicodeMappingOnValidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC.EXE", "abc.exe"},
      {"\u00C0\u00C9", "\u00E0\u00E9"},
      {"\u212A", "k"},
      {"\u0130", "i\u0307"},             // full mapping: two code points
      {"\u039F\u03A3", "\u03BF\u03C2"},  // final sigma
      {"\xff", "\uFFFD"},
      {"a\xc3", "a\uFFFD"},                    // truncated sequence
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is ill-formed
  };
  for (const auto& [text, lowered] : cases) EXPECT_EQ(lower_case(text), lowered) << text;
}

// Under a Turkish default locale a locale-aware mapping makes 'I' a dotless 'ı'.
TEST(LowerCase, IgnoresTheDefaultLocale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale before = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  const auto title = game_for_name("CIVILIZATIONVI.EXE");
  icu::Locale::setDefault(before, status);
  EXPECT_EQ(show(title), show(game_table[62].title));
}

TEST(ActivityPayload, GameObjectOrNull) {
  EXPECT_EQ(activity_payload("Counter-Strike 2").dump(), R"({"name":"Counter-Strike 2","type":0})");
  EXPECT_EQ(activity_payload(std::nullopt).dump(), "null");
}

// Runs the scans in order from a fresh watcher state; the payloads emitted, as compact JSON.
std::vector<std::string> emitted(const std::vector<std::vector<std::string>>& scans) {
  std::optional<std::string> last;
  std::vector<std::string> out;
  for (const auto& names : scans)
    if (auto payload = activity_scan(last, names)) out.push_back(payload->dump());
  return out;
}

TEST(ActivityChange, EmitsOnlyWhenTheDetectedTitleChanges) {
  const std::string cs2 = R"({"name":"Counter-Strike 2","type":0})";
  const std::string hades = R"({"name":"Hades","type":0})";
  const std::string bg3 = R"({"name":"Baldur's Gate 3","type":0})";
  const std::pair<std::vector<std::vector<std::string>>, std::vector<std::string>> cases[] = {
      // nothing, game, same game, other game, nothing
      {{{"bash"}, {"bash", "cs2.exe"}, {"cs2.exe", "bash"}, {"hades.exe"}, {"bash"}}, {cs2, hades, "null"}},
      // no game at start: no null either
      {{{"bash"}, {}, {"sleep"}}, {}},
      // a game already running at the first scan
      {{{"cs2.exe"}, {"cs2.exe"}}, {cs2}},
      // another executable of the same title
      {{{"bg3.exe"}, {"bg3_dx11.exe"}, {"BG3.EXE", "bg3_dx11.exe"}}, {bg3}},
      // a failed listing counts as no game; the next one reports the game again
      {{{"cs2.exe"}, {}, {"cs2.exe"}}, {cs2, "null", cs2}},
      // two games: the first process wins, and the change follows the first process
      {{{"hades.exe", "cs2.exe"}, {"cs2.exe", "hades.exe"}, {"cs2.exe"}}, {hades, cs2}},
      // straight from one game to another, and back
      {{{"cs2.exe"}, {"hades.exe"}, {"cs2.exe"}}, {cs2, hades, cs2}},
  };
  for (const auto& [scans, expected] : cases)
    EXPECT_EQ(emitted(scans), expected) << testing::PrintToString(scans);
}

TEST(ProcessName, LastComponentOfArgv0ElseComm) {
  const std::string mc = "net.minecraft.client.main.Main";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/usr/bin/sleep\0"
       "30\0"s,
       "sleep\n", "sleep"},
      {"sleep\0"s, "", "sleep"},
      {"C:\\Games\\cs2.exe\0-novid\0"s, "cs2.exe\n", "cs2.exe"},
      {"Z:\\home/u\\Games/Hades2.exe\0"s, "", "Hades2.exe"},
      {"/opt/Stardew Valley.exe\0"s, "", "Stardew Valley.exe"},
      // comm only when argv[0] gives no name
      {""s, "kworker/0:1\n", "kworker/0:1"},
      {"\0"
       "30\0"s,
       "drav-sleeper\n", "drav-sleeper"},
      {"/opt/game/\0"s, "game\n", "game"},
      {"C:\\\0"s, "wine\n", "wine"},
      {""s, "", ""},
      // a Java runtime that runs Minecraft's client
      {"/usr/lib/jvm/bin/java\0-Xmx2G\0-cp\0a.jar\0"s + mc + "\0--username\0x\0"s, "java\n",
       std::string(minecraft_java_name)},
      {"C:\\Program Files\\Java\\bin\\JAVAW.EXE\0-cp\0a.jar\0"s + mc + "\0"s, "",
       std::string(minecraft_java_name)},
      {"java\0"s + mc, "", std::string(minecraft_java_name)},
      {"/usr/bin/java\0-jar\0server.jar\0"s, "java\n", "java"},
      {"/usr/bin/java\0-Dx="s + mc + "\0"s, "", "java"},
      {"/usr/bin/grep\0"s + mc + "\0"s, "", "grep"},
      {mc + "\0"s, "", mc},
  };
  for (const auto& [cmdline, comm, name] : cases)
    EXPECT_EQ(process_name(cmdline, comm), name) << testing::PrintToString(cmdline);
}

class FakeProc : public testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("drav-activity-proc-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void process(std::string_view entry, std::optional<std::string> cmdline, std::optional<std::string> comm) {
    const auto folder = root_ / entry;
    std::filesystem::create_directories(folder);
    if (cmdline) std::ofstream(folder / "cmdline", std::ios::binary) << *cmdline;
    if (comm) std::ofstream(folder / "comm", std::ios::binary) << *comm;
  }

  std::filesystem::path root_;
};

TEST_F(FakeProc, ListsProcessesInIdOrderAndSkipsTheRest) {
  process("10", "/usr/bin/cs2.exe\0"s, "cs2.exe\n");
  process("9", "C:\\Games\\hades.exe\0"s, "hades.exe\n");
  process("100", "", "kthreadd\n");
  process("11", std::nullopt, "gone\n");  // ended while listed
  process("12", "\0"s, std::nullopt);     // no name at all
  process("self", "/usr/bin/self\0"s, "self\n");
  process("1x", "/usr/bin/odd\0"s, "odd\n");
  process("-3", "/usr/bin/neg\0"s, "neg\n");
  std::ofstream(root_ / "13") << "a file, not a process";

  const auto names = running_process_names(root_);
  EXPECT_EQ(names, (std::vector<std::string>{"hades.exe", "cs2.exe", "kthreadd"}));
  EXPECT_EQ(show(find_game(names)), show("Hades"));
}

TEST_F(FakeProc, UnreadableProcGivesNoProcesses) {
  EXPECT_TRUE(running_process_names(root_ / "missing").empty());
}

std::string base_name(std::string_view path) { return std::string(path.substr(path.find_last_of('/') + 1)); }

// A child started from file with the given argv, killed and reaped on destruction.
class Child {
 public:
  Child(const std::string& file, std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    error_ = ::posix_spawn(&pid_, file.c_str(), nullptr, nullptr, args.data(), environ);
  }
  ~Child() {
    if (error_ == 0) stop();
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  int error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int error_ = 0;
};

long count(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::count(names, name);
}

// The names once `name` is listed `expected` times, or after 5 s. posix_spawn returns as soon
// as the child's exec has let go of the parent's memory, a moment before the kernel fills in
// the new argv and comm, so a scan at once can still see the child under its old name.
std::vector<std::string> names_once_counted(std::string_view name, long expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto names = running_process_names();
    if (count(names, name) == expected || std::chrono::steady_clock::now() > deadline) return names;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(RunningProcesses, FindsThisTestProcess) {
  const auto names = running_process_names();
  EXPECT_GE(count(names, base_name(program_invocation_name)), 1) << program_invocation_name;
}

TEST(RunningProcesses, FindsAChildByItsWindowsStyleArgv0) {
  const auto before = count(running_process_names(), "cs2.exe");
  Child child("/bin/sleep", {"C:\\Games\\cs2.exe", "60"});
  ASSERT_EQ(child.error(), 0);
  const auto names = names_once_counted("cs2.exe", before + 1);
  EXPECT_EQ(count(names, "cs2.exe"), before + 1);
  EXPECT_EQ(show(find_game(names)), show("Counter-Strike 2"));
  child.stop();
  EXPECT_EQ(count(running_process_names(), "cs2.exe"), before);
}

// With an empty argv[0] the name comes from comm, the file name the child was started from.
TEST(RunningProcesses, FallsBackToCommForAnEmptyArgv0) {
  const std::string name = "drav-act-" + std::to_string(::getpid() % 100000);  // within comm's 15 bytes
  const auto folder =
      std::filesystem::temp_directory_path() / ("drav-activity-bin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::remove(folder / name);
  std::filesystem::create_symlink("/bin/sleep", folder / name);
  {
    Child child(folder / name, {"", "60"});
    ASSERT_EQ(child.error(), 0);
    EXPECT_EQ(count(names_once_counted(name, 1), name), 1);
  }
  std::filesystem::remove_all(folder);
}

// The loop sleeps first, then scans with the injected lister, again and again. The lister
// finds nothing, so nothing is emitted (the handle has no application behind it); after its
// third call it blocks for good, which parks the thread that never ends.
TEST(ActivityWatchLoop, SleepsThenScansAtTheInterval) {
  struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::steady_clock::time_point> at;
  };
  auto calls = std::make_shared<Calls>();
  const auto interval = std::chrono::milliseconds(30);
  ActivityWatchSettings settings;
  settings.interval = interval;
  settings.list_processes = [calls] {
    std::unique_lock lock(calls->mutex);
    calls->at.push_back(std::chrono::steady_clock::now());
    calls->changed.notify_all();
    if (calls->at.size() >= 3) calls->changed.wait(lock, [] { return false; });
    return std::vector<std::string>{"bash", "sleep"};
  };
  const auto start = std::chrono::steady_clock::now();
  std::thread([settings] { activity_watch_loop(platform::AppHandle(nullptr), settings); }).detach();

  std::unique_lock lock(calls->mutex);
  ASSERT_TRUE(calls->changed.wait_for(lock, std::chrono::seconds(30), [&] { return calls->at.size() >= 3; }));
  EXPECT_GE(calls->at[0] - start, interval);
  EXPECT_GE(calls->at[1] - calls->at[0], interval);
  EXPECT_GE(calls->at[2] - calls->at[1], interval);
}

}  // namespace
}  // namespace drav_desktop_lib
