#include "platform/linux/virtual_keys.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "lib/push_to_talk.hpp"

namespace platform {
namespace {

TEST(VirtualKeys, EveryKeyOfTheCodeTableHasItsKeysym) {
  const std::pair<std::uint32_t, const char*> keys[] = {
      {XK_a, "KeyA"},
      {XK_z, "KeyZ"},
      {XK_A, "KeyA"},
      {XK_M, "KeyM"},
      {XK_0, "Digit0"},
      {XK_9, "Digit9"},
      {XK_F1, "F1"},
      {XK_F12, "F12"},
      {XK_F24, "F24"},
      {XK_Tab, "Tab"},
      {XK_KP_Enter, "NumpadEnter"},
      {XK_Return, "NumpadEnter"},
      {XK_Pause, "Pause"},
      {XK_Caps_Lock, "CapsLock"},
      {XK_space, "Space"},
      {XK_Prior, "PageUp"},
      {XK_Next, "PageDown"},
      {XK_End, "End"},
      {XK_Home, "Home"},
      {XK_Insert, "Insert"},
      {XK_Scroll_Lock, "ScrollLock"},
      {XK_Shift_L, "ShiftLeft"},
      {XK_Shift_R, "ShiftRight"},
      {XK_Control_L, "ControlLeft"},
      {XK_Control_R, "ControlRight"},
      {XK_Alt_L, "AltLeft"},
      {XK_Alt_R, "AltRight"},
      {XK_ISO_Level3_Shift, "AltRight"},
      {XK_grave, "Backquote"},
  };
  for (const auto& [keysym, code] : keys)
    EXPECT_EQ(virtual_key_for_keysym(keysym), drav_desktop_lib::binding_for_code(code)) << code;
}

TEST(VirtualKeys, OtherKeysHaveNone) {
  const std::uint32_t others[] = {XK_Escape,  XK_BackSpace, XK_Delete, XK_Left,   XK_KP_1,       XK_KP_Prior,
                                  XK_Super_L, XK_Menu,      XK_F25,    XK_exclam, XK_adiaeresis, 0};
  for (std::uint32_t keysym : others)
    EXPECT_EQ(virtual_key_for_keysym(keysym), std::nullopt) << std::hex << keysym;
}

TEST(VirtualKeys, TheNumberRowIsTheDigitsByPlace) {
  const std::pair<const char*, const char*> row[] = {
      {"AE01", "Digit1"}, {"AE05", "Digit5"}, {"AE09", "Digit9"}, {"AE10", "Digit0"}};
  for (const auto& [name, code] : row)
    EXPECT_EQ(virtual_key_for_key_name(name), drav_desktop_lib::binding_for_code(code)) << name;
  for (const char* other : {"AE00", "AE11", "AE12", "AD01", "AE1", "ae01", "KP1", ""})
    EXPECT_EQ(virtual_key_for_key_name(other), std::nullopt) << other;
}

}  // namespace
}  // namespace platform
