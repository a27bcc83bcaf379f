#include "lib/material.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "lib/setup.hpp"

namespace drav_desktop_lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A backdrop that records the operations asked of it, each of which fails,
// as on a system without materials.
struct RecordedBackdrop {
  std::vector<std::string> steps;

  Backdrop backdrop() {
    const std::unexpected<std::string> failed("no materials");
    return Backdrop{
        .clear_mica = [this, failed]() -> Backdrop::Result { return steps.push_back("clear mica"), failed; },
        .clear_acrylic = [this, failed]() -> Backdrop::Result {
          return steps.push_back("clear acrylic"), failed;
        },
        .apply_acrylic = [this, failed](platform::Rgba t) -> Backdrop::Result {
          std::ostringstream step;
          step << "acrylic " << int(t.r) << "," << int(t.g) << "," << int(t.b) << "," << int(t.a);
          return steps.push_back(step.str()), failed;
        },
        .apply_mica = [this, failed](bool dark) -> Backdrop::Result {
          return steps.push_back(dark ? "mica dark" : "mica light"), failed;
        },
    };
  }
};

const std::vector<std::string> cleared = {"clear mica", "clear acrylic"};

std::vector<std::string> cleared_then(std::string step) {
  auto steps = cleared;
  steps.push_back(std::move(step));
  return steps;
}

TEST(ApplyMaterial, ClearsBothThenPutsOnTheOneAskedFor) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"acrylic", cleared_then("acrylic 14,18,32,140")},
      {"mica", cleared_then("mica dark")},
      {"none", cleared},
      {"Mica", cleared},
      {"glass", cleared},
      {"", cleared},
  };
  for (const auto& [material, steps] : cases) {
    RecordedBackdrop recorded;
    apply_material(recorded.backdrop(), material);
    EXPECT_EQ(recorded.steps, steps) << material;
  }
}

TEST(ApplyMaterial, AtStartOnlyWhenAMaterialIsInUse) {
  const std::tuple<std::uint32_t, const char*, std::vector<std::string>> cases[] = {
      {0, "mica", {}},
      {22620, "acrylic", {}},
      {22621, "none", {}},
      {22621, "mica", cleared_then("mica dark")},
      {26100, "acrylic", cleared_then("acrylic 14,18,32,140")},
      // Only an edited file holds another text: the window is made
      // transparent for it, and no material is put on.
      {22621, "glass", cleared},
  };
  for (const auto& [build, material, steps] : cases) {
    RecordedBackdrop recorded;
    apply_start_material(build, material, recorded.backdrop());
    EXPECT_EQ(recorded.steps, steps) << build << " " << material;
  }
}

class SetMaterial : public testing::Test {
 protected:
  void SetUp() override {
    std::string folder = (fs::temp_directory_path() / "drav_material_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    folder_ = folder;
    shell_ = std::make_unique<Shell>(settings_path(), Config{.serverUrl = "https://chat.example.com"},
                                     SettingsFileState::missing);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path settings_path() const { return folder_ / "config.json"; }
  // What the settings file holds once the saves asked for so far are written.
  std::optional<std::string> stored_material() const {
    EXPECT_TRUE(flush_settings(*shell_));
    if (!fs::exists(settings_path())) return std::nullopt;
    return read_settings_file(settings_path()).material;
  }

  json set(std::string_view material, std::uint32_t build = 22621, std::string_view caller = "main",
           bool main_open = true) {
    std::optional<Backdrop> main;
    if (main_open) main = recorded.backdrop();
    return change_material(*shell_, caller, build, material, main);
  }

  fs::path folder_;
  std::unique_ptr<Shell> shell_;
  RecordedBackdrop recorded;
};

const json ok = {{"ok", true}}, refused = {{"ok", false}};

TEST_F(SetMaterial, RefusedBeforeBuild22621AndTouchesNothing) {
  for (std::uint32_t build : {0u, 22000u, 22620u}) {
    for (const char* material : {"none", "mica", "acrylic"}) {
      EXPECT_EQ(set(material, build), refused) << build << " " << material;
    }
  }
  EXPECT_EQ(stored_material(), std::nullopt) << "the settings file was written";
  EXPECT_TRUE(recorded.steps.empty());
}

TEST_F(SetMaterial, RefusesOtherTextsAndOtherWindows) {
  for (const char* material : {"Mica", "MICA", "Acrylic", "None", " mica", "mica ", "", "glass"})
    EXPECT_EQ(set(material), refused) << '"' << material << '"';
  EXPECT_EQ(set("mica", 22621, "updater"), refused);
  EXPECT_EQ(stored_material(), std::nullopt);
  EXPECT_TRUE(recorded.steps.empty());
  EXPECT_EQ(settings_snapshot(*shell_).material, "none");
}

TEST_F(SetMaterial, StoresSavesAndApplies) {
  struct Case {
    const char* material;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"mica", cleared_then("mica dark")},
      {"acrylic", cleared_then("acrylic 14,18,32,140")},
      {"mica", cleared_then("mica dark")},  // from acrylic: acrylic is cleared first
      {"none", cleared},
  };
  for (const auto& c : cases) {
    recorded.steps.clear();
    EXPECT_EQ(set(c.material), ok) << c.material;
    EXPECT_EQ(stored_material(), c.material);
    EXPECT_EQ(settings_snapshot(*shell_).material, c.material);
    EXPECT_EQ(recorded.steps, c.steps) << c.material;
  }
}

TEST_F(SetMaterial, WithTheMainWindowClosedStillStoresAndAnswers) {
  EXPECT_EQ(set("acrylic", 22621, "main", /*main_open=*/false), ok);
  EXPECT_EQ(stored_material(), "acrylic");
  EXPECT_TRUE(recorded.steps.empty());
}

}  // namespace
}  // namespace drav_desktop_lib
