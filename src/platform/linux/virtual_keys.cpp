#include "platform/linux/virtual_keys.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace platform {
namespace {

// Keys other than letters, digits and function keys, by their keysym.
constexpr std::pair<std::uint32_t, std::uint32_t> named_keys[] = {
    {XK_Tab, 9},
    {XK_Return, 13},
    {XK_KP_Enter, 13},
    {XK_Pause, 19},
    {XK_Caps_Lock, 20},
    {XK_space, 32},
    {XK_Prior, 33},
    {XK_Next, 34},
    {XK_End, 35},
    {XK_Home, 36},
    {XK_Insert, 45},
    {XK_Scroll_Lock, 145},
    {XK_Shift_L, 160},
    {XK_Shift_R, 161},
    {XK_Control_L, 162},
    {XK_Control_R, 163},
    {XK_Alt_L, 164},
    {XK_Alt_R, 165},
    // The right Alt key of layouts that make it AltGr.
    {XK_ISO_Level3_Shift, 165},
    {XK_grave, 192},
};

}  // namespace

std::optional<std::uint32_t> virtual_key_for_keysym(std::uint32_t keysym) {
  // A layout may give a letter key its capital first.
  if (keysym >= XK_a && keysym <= XK_z) return 'A' + (keysym - XK_a);
  if (keysym >= XK_A && keysym <= XK_Z) return keysym;
  if (keysym >= XK_0 && keysym <= XK_9) return keysym;
  if (keysym >= XK_F1 && keysym <= XK_F24) return 112 + (keysym - XK_F1);
  const auto* found = std::find_if(std::begin(named_keys), std::end(named_keys),
                                   [keysym](const auto& entry) { return entry.first == keysym; });
  if (found == std::end(named_keys)) return std::nullopt;
  return found->second;
}

std::optional<std::uint32_t> virtual_key_for_key_name(std::string_view name) {
  // The number row from its left: the digits 1 to 9, then 0.
  constexpr std::string_view number_row[] = {"AE01", "AE02", "AE03", "AE04", "AE05",
                                             "AE06", "AE07", "AE08", "AE09", "AE10"};
  constexpr std::string_view digits = "1234567890";
  for (std::size_t place = 0; place < std::size(number_row); ++place)
    if (number_row[place] == name) return std::uint32_t(digits[place]);
  return std::nullopt;
}

}  // namespace platform
