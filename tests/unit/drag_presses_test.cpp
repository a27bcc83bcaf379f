#include "platform/linux/drag_presses.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

using Action = DragRegionPresses::Action;

struct Press {
  DragRegionPresses::Point where;
  std::int64_t at_ms;
};

constexpr std::int64_t interval_ms = 400;
constexpr int distance = 10;

TEST(DragRegionPresses, OnlyASecondPressSoonAndCloseToggles) {
  struct Case {
    const char* name;
    std::vector<Press> presses;
    std::vector<Action> actions;
  };
  const Case cases[] = {
      {"one press moves", {{{100, 10}, 0}}, {Action::move}},
      {"a double click", {{{100, 10}, 0}, {{102, 11}, 120}}, {Action::move, Action::toggle_maximized}},
      {"the interval itself still counts",
       {{{100, 10}, 0}, {{100, 10}, 400}},
       {Action::move, Action::toggle_maximized}},
      {"too late", {{{100, 10}, 0}, {{100, 10}, 401}}, {Action::move, Action::move}},
      {"too far, as after a move", {{{100, 10}, 0}, {{106, 15}, 100}}, {Action::move, Action::move}},
      {"a third press starts over",
       {{{100, 10}, 0}, {{100, 10}, 100}, {{100, 10}, 200}, {{100, 10}, 300}},
       {Action::move, Action::toggle_maximized, Action::move, Action::toggle_maximized}},
      {"a late press starts the next pair",
       {{{100, 10}, 0}, {{100, 10}, 1000}, {{100, 10}, 1100}},
       {Action::move, Action::move, Action::toggle_maximized}},
  };
  for (const Case& c : cases) {
    DragRegionPresses presses;
    std::vector<Action> got;
    for (const Press& press : c.presses)
      got.push_back(presses.on_press(press.where, press.at_ms, interval_ms, distance));
    EXPECT_EQ(got, c.actions) << c.name;
  }
}

}  // namespace
}  // namespace platform
