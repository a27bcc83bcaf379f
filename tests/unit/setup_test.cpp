#include "lib/setup.hpp"

#include <gtest/gtest.h>

#include "lib/main_window.hpp"

namespace drav_desktop_lib {
namespace {

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(BridgeInfo, IsCompactWithKeysInByteOrder) {
  EXPECT_EQ(bridge_info_text("0.7.0", "win32", 22621, {.capture_exclusion = true, .tray = true}),
            R"({"capabilities":{"autoUpdate":true,"captureExclusion":true,"customTitlebar":true,)"
            R"("gameDetection":true,"globalPtt":true,"nativeCapture":true,"systemAudio":true,"tray":true,)"
            R"("windowMaterial":true},"osBuild":22621,"platform":"win32","version":"0.7.0"})");
}

TEST(BridgeInfo, OffersWindowMaterialFromBuild22621) {
  const std::pair<std::uint32_t, bool> cases[] = {
      {0, false}, {22000, false}, {22620, false}, {22621, true}, {26100, true}};
  for (auto [build, material] : cases) {
    const std::string text = bridge_info_text("0.7.0", "linux", build, {});
    EXPECT_EQ(count(text, material ? R"("windowMaterial":true)" : R"("windowMaterial":false)"), 1u) << build;
    EXPECT_EQ(count(text, R"("osBuild":)" + std::to_string(build) + ","), 1u) << build;
  }
}

TEST(BridgeInfo, OffersCaptureExclusionAndTrayOnlyWhereTheDesktopHasThem) {
  const std::tuple<DesktopCapabilities, const char*, const char*> cases[] = {
      {{.capture_exclusion = false, .tray = false}, R"("captureExclusion":false)", R"("tray":false)"},
      {{.capture_exclusion = false, .tray = true}, R"("captureExclusion":false)", R"("tray":true)"},
      {{.capture_exclusion = true, .tray = false}, R"("captureExclusion":true)", R"("tray":false)"},
  };
  for (const auto& [desktop, exclusion, tray] : cases) {
    const std::string text = bridge_info_text("0.7.0", "linux", 0, desktop);
    EXPECT_EQ(count(text, exclusion), 1u) << text;
    EXPECT_EQ(count(text, tray), 1u) << text;
  }
}

TEST(BrowserArgs, AppendDisableGpuWhenAccelerationIsOff) {
  EXPECT_EQ(base_browser_args.size(), 105u);
  EXPECT_EQ(browser_args(true), base_browser_args);
  EXPECT_EQ(browser_args(false), std::string(base_browser_args) + " --disable-gpu");
}

TEST(MaterialInUse, NeedsBuild22621AndAnyTextButNone) {
  const std::tuple<std::uint32_t, const char*, bool> cases[] = {
      {22621, "mica", true}, {22621, "acrylic", true}, {22621, "weird", true}, {22621, "none", false},
      {22621, "None", true}, {22000, "mica", false},   {0, "acrylic", false},  {30000, "", true},
  };
  for (auto [build, material, expected] : cases) EXPECT_EQ(material_in_use(build, material), expected);
}

TEST(BridgeScript, ReplacesEveryPlaceholder) {
  const std::string info = bridge_info_text("0.7.0", "linux", 0, {});
  const std::string script = bridge_script(info);
  EXPECT_EQ(count(script, "__DRAV_INFO__"), 0u);
  EXPECT_EQ(count(script, info), 2u);
}

TEST(MainWindowOptions, FollowTheSettingsAndTheMaterial) {
  Config settings;
  settings.startHidden = true;
  settings.hardwareAcceleration = false;
  platform::AppHandle no_app(nullptr);  // the hooks are not called here
  auto opaque = main_window_options(no_app, settings, platform::LocalPage{"connect.html"}, "script", false);
  EXPECT_EQ(opaque.label, "main");
  EXPECT_EQ(opaque.title, "DRAV");
  EXPECT_EQ(opaque.inner_size.width, 1280);
  EXPECT_EQ(opaque.inner_size.height, 820);
  ASSERT_TRUE(opaque.min_inner_size);
  EXPECT_EQ(opaque.min_inner_size->width, 940);
  EXPECT_EQ(opaque.min_inner_size->height, 560);
  EXPECT_FALSE(opaque.decorations);
  EXPECT_FALSE(opaque.visible);
  EXPECT_FALSE(opaque.transparent);
  EXPECT_EQ(opaque.background.r, 14);
  EXPECT_EQ(opaque.background.g, 18);
  EXPECT_EQ(opaque.background.b, 32);
  EXPECT_EQ(opaque.background.a, 255);
  EXPECT_EQ(opaque.initialization_script, "script");
  EXPECT_EQ(opaque.browser_args, browser_args(false));

  settings.startHidden = false;
  auto clear = main_window_options(no_app, settings, platform::ExternalUrl{"https://x.example/"}, "", true);
  EXPECT_TRUE(clear.visible);
  EXPECT_TRUE(clear.transparent);
  EXPECT_EQ(clear.background.a, 0);
}

}  // namespace
}  // namespace drav_desktop_lib
