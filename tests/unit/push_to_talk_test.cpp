#include "lib/push_to_talk.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace drav_desktop_lib {
namespace {

using nlohmann::json;

TEST(BindingForCode, LettersDigitsAndFunctionKeys) {
  for (char letter = 'A'; letter <= 'Z'; ++letter)
    EXPECT_EQ(binding_for_code(std::string("Key") + letter), std::uint32_t(letter)) << letter;
  for (char digit = '0'; digit <= '9'; ++digit)
    EXPECT_EQ(binding_for_code(std::string("Digit") + digit), std::uint32_t(digit)) << digit;
  for (std::uint32_t n = 1; n <= 24; ++n) EXPECT_EQ(binding_for_code("F" + std::to_string(n)), 111 + n) << n;
}

TEST(BindingForCode, NamedKeysMouseButtonsAndNumberForms) {
  const std::pair<const char*, std::uint32_t> known[] = {
      {"Mouse4", 0x10001},   {"Mouse5", 0x10002}, {"Tab", 9},           {"NumpadEnter", 13},
      {"Pause", 19},         {"CapsLock", 20},    {"Space", 32},        {"PageUp", 33},
      {"PageDown", 34},      {"End", 35},         {"Home", 36},         {"Insert", 45},
      {"ScrollLock", 145},   {"ShiftLeft", 160},  {"ShiftRight", 161},  {"ControlLeft", 162},
      {"ControlRight", 163}, {"AltLeft", 164},    {"AltRight", 165},    {"Backquote", 192},
      {"F01", 112},          {"F+3", 114},        {"F0000000024", 135},
  };
  for (const auto& [code, binding] : known) EXPECT_EQ(binding_for_code(code), binding) << code;
}

TEST(BindingForCode, UnknownCodes) {
  const char* unknown[] = {"",   "Keya",        "Key1",   "KeyAB",  "Key",   "Digit10", "DigitA", "Digit",
                           "F0", "F25",         "F",      "F+",     "F++3",  "F-3",     "F 3",    "F3 ",
                           "f3", "F4294967408", "Mouse3", "mouse4", "Enter", "Escape",  "space",  "KeyA "};
  for (const char* code : unknown) EXPECT_EQ(binding_for_code(code), std::nullopt) << '"' << code << '"';
}

// A state of its own per test, a callback that records what the page would
// hear, and a count of hook threads started.
class PushToTalk : public testing::Test {
 protected:
  PttState state;
  std::vector<bool> heard;
  int threads_started = 0;
  PttStart start{.callback = [this](bool down) { heard.push_back(down); },
                 .start_hook_thread = [this] { ++threads_started; }};

  json bind(const std::optional<std::string>& code, std::string_view caller = "main") {
    return change_ptt_binding(state, caller, code, start);
  }
};

TEST_F(PushToTalk, AnswersAndReasons) {
  const std::string tail =
      " can't be used as a global key. Try a letter, F-key, mouse button 4/5 or a modifier.";
  const std::string unknown_32(32, 'x');
  // Bytes of UTF-8 count, not characters: 32 bytes in 30 characters, and 33.
  const std::string euro_32 = std::string(11, 'x') + "\xE2\x82\xAC" + std::string(18, 'y');
  const std::string euro_33 = euro_32 + "y";
  const std::pair<std::optional<std::string>, json> cases[] = {
      {"KeyA", json{{"ok", true}}},
      {std::nullopt, json{{"ok", true}}},
      {"Mouse5", json{{"ok", true}}},
      {"", json{{"ok", false}, {"reason", tail}}},
      {"Keya", json{{"ok", false}, {"reason", "Keya" + tail}}},
      {unknown_32, json{{"ok", false}, {"reason", unknown_32 + tail}}},
      {euro_32, json{{"ok", false}, {"reason", euro_32 + tail}}},
      {std::string(33, 'x'), json{{"ok", false}, {"reason", "Invalid key."}}},
      {"Key" + std::string(30, 'A'), json{{"ok", false}, {"reason", "Invalid key."}}},
      {euro_33, json{{"ok", false}, {"reason", "Invalid key."}}},
  };
  for (const auto& [code, answer] : cases) EXPECT_EQ(bind(code), answer) << code.value_or("null");
}

TEST_F(PushToTalk, RefusedCallsKeepTheBinding) {
  ASSERT_EQ(bind("KeyA"), json({{"ok", true}}));
  for (const auto& code : {std::string("Keya"), std::string(33, 'K'), std::string()}) bind(code);
  EXPECT_EQ(state.binding.load(), std::uint32_t('A'));

  EXPECT_EQ(bind("KeyB", "updater"), json({{"ok", false}}));
  EXPECT_EQ(bind(std::nullopt, "elsewhere"), json({{"ok", false}}));
  EXPECT_EQ(state.binding.load(), std::uint32_t('A'));
}

TEST_F(PushToTalk, OnlyTheFirstKnownCodeStartsTheThreadAndFillsTheCallback) {
  EXPECT_EQ(bind("KeyA", "updater"), json({{"ok", false}}));
  bind("nonsense");
  bind(std::nullopt);
  EXPECT_EQ(threads_started, 0) << "no thread before a code is known";

  bind("KeyA");
  PttStart second{.callback = [](bool) { ADD_FAILURE() << "a second callback was put in"; },
                  .start_hook_thread = [] { ADD_FAILURE() << "a second thread was started"; }};
  change_ptt_binding(state, "main", "F5", second);
  change_ptt_binding(state, "main", std::nullopt, second);
  change_ptt_binding(state, "main", "Mouse4", second);
  EXPECT_EQ(threads_started, 1);
  ptt_mouse_hook(state, {1, true});
  EXPECT_EQ(heard, std::vector<bool>{true});
}

TEST_F(PushToTalk, ConcurrentFirstBindingsStartOneThread) {
  std::atomic<int> started{0};
  PttStart counting{.callback = [](bool) {}, .start_hook_thread = [&started] { ++started; }};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] { change_ptt_binding(state, "main", "KeyA", counting); });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(started.load(), 1);
}

// The hooks and the command race over the pressed state; each change is
// still told once, so what the page hears alternates, starting with a press.
TEST_F(PushToTalk, ConcurrentHooksAndCommandReportEachChangeOnce) {
  std::mutex heard_lock;
  std::vector<bool> told;
  PttStart telling{.callback =
                       [&](bool d) {
                         std::lock_guard lock(heard_lock);
                         told.push_back(d);
                       },
                   .start_hook_thread = [] {}};
  change_ptt_binding(state, "main", "KeyA", telling);
  std::atomic<bool> go{false}, command_done{false};
  std::thread hooks([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 200000 || !command_done; ++i) ptt_keyboard_hook(state, {'A', i % 3 != 2});
    // Past the command's last binding, KeyA, too: a press is told whatever
    // the scheduler made of the race.
    for (int i = 0; i < 3; ++i) ptt_keyboard_hook(state, {'A', i % 3 != 2});
  });
  go = true;
  for (int i = 0; i < 20000; ++i) {
    change_ptt_binding(state, "main", std::nullopt, telling);
    change_ptt_binding(state, "main", "KeyA", telling);
  }
  command_done = true;
  hooks.join();
  std::lock_guard lock(heard_lock);
  ASSERT_FALSE(told.empty());
  for (std::size_t i = 0; i < told.size(); ++i) ASSERT_EQ(told[i], i % 2 == 0) << "at " << i;
}

// A scenario: binding changes and input events in order, and what the page hears.
struct Bind {
  std::optional<std::string> code;
};
struct Key {
  std::uint32_t virtual_key;
  bool down;
};
struct Button {
  std::uint16_t button;
  bool down;
};
using Step = std::variant<Bind, Key, Button>;

constexpr bool down = true, up = false;

TEST_F(PushToTalk, HookScenarios) {
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> heard;
  };
  const Scenario scenarios[] = {
      {"a held key with repeats reports one press and one release",
       {Bind{"KeyA"}, Key{'A', down}, Key{'A', down}, Key{'A', down}, Key{'A', up}},
       {true, false}},
      {"other keys and the side buttons say nothing",
       {Bind{"KeyA"}, Key{'B', down}, Key{'B', up}, Key{0x10001, down}, Button{1, down}, Button{2, down},
        Button{2, up}},
       {}},
      {"a release without a press says nothing; a doubled release once",
       {Bind{"KeyA"}, Key{'A', up}, Key{'A', down}, Key{'A', up}, Key{'A', up}},
       {true, false}},
      {"X button 2 for Mouse5, not X button 1 nor the key of code 2",
       {Bind{"Mouse5"}, Button{1, down}, Button{1, up}, Key{2, down}, Key{2, up}, Button{2, down},
        Button{2, down}, Button{2, up}},
       {true, false}},
      {"off while held: false at once, the release says nothing",
       {Bind{"KeyA"}, Key{'A', down}, Bind{std::nullopt}, Key{'A', up}, Key{'A', down}},
       {true, false}},
      {"off ignores every event",
       {Bind{"F1"}, Bind{std::nullopt}, Key{112, down}, Key{0, down}, Button{1, down}},
       {}},
      {"off while up says nothing", {Bind{"KeyA"}, Bind{std::nullopt}}, {}},
      {"switching keys while held: released at once, the new key then reports",
       {Bind{"KeyA"}, Key{'A', down}, Bind{"KeyB"}, Key{'A', up}, Key{'B', down}, Key{'B', up}},
       {true, false, true, false}},
      {"switching from a key to a button while held",
       {Bind{"KeyA"}, Key{'A', down}, Bind{"Mouse4"}, Key{'A', up}, Button{1, down}, Button{1, up}},
       {true, false, true, false}},
      {"binding the held key again keeps it down until its release",
       {Bind{"KeyA"}, Key{'A', down}, Bind{"KeyA"}, Key{'A', up}},
       {true, false}},
      {"every key of virtual key 13 is NumpadEnter",
       {Bind{"NumpadEnter"}, Key{13, down}, Key{13, up}},
       {true, false}},
      {"an unknown code keeps the old binding",
       {Bind{"KeyA"}, Bind{"KeyAB"}, Key{'A', down}, Key{'A', up}},
       {true, false}},
  };
  for (const auto& scenario : scenarios) {
    PttState fresh;
    std::vector<bool> got;
    PttStart recording{.callback = [&got](bool d) { got.push_back(d); }, .start_hook_thread = [] {}};
    for (const Step& step : scenario.steps) {
      if (const auto* bind = std::get_if<Bind>(&step))
        change_ptt_binding(fresh, "main", bind->code, recording);
      else if (const auto* key = std::get_if<Key>(&step))
        ptt_keyboard_hook(fresh, {key->virtual_key, key->down});
      else if (const auto* button = std::get_if<Button>(&step))
        ptt_mouse_hook(fresh, {button->button, button->down});
    }
    EXPECT_EQ(got, scenario.heard) << scenario.name;
  }
}

}  // namespace
}  // namespace drav_desktop_lib
