#include "updater/update_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace drav_desktop_lib {
namespace {

using nlohmann::json;

TEST(UpdateStatusForms, PushSortsKeysAnswerKeepsDeclaredOrderBothLeaveOutAbsentFields) {
  struct Case {
    UpdateStatus status;
    const char* push;
    const char* answer;
  };
  const Case cases[] = {
      {UpdateStatus{}, R"({"state":"idle"})", R"({"state":"idle"})"},
      {{.state = update_state::checking}, R"({"state":"checking"})", R"({"state":"checking"})"},
      {{.state = update_state::available, .version = "1.4.0"}, R"({"state":"available","version":"1.4.0"})",
       R"({"state":"available","version":"1.4.0"})"},
      {{.state = update_state::downloading, .version = "1.4.0", .percent = 37},
       R"({"percent":37,"state":"downloading","version":"1.4.0"})",
       R"({"state":"downloading","version":"1.4.0","percent":37})"},
      {{.state = update_state::downloading, .version = "1.4.0", .percent = 0},
       R"({"percent":0,"state":"downloading","version":"1.4.0"})",
       R"({"state":"downloading","version":"1.4.0","percent":0})"},
      {{.state = update_state::error, .message = "The update feed couldn't be read."},
       R"({"message":"The update feed couldn't be read.","state":"error"})",
       R"({"state":"error","message":"The update feed couldn't be read."})"},
      {{.state = update_state::error, .version = "2.0.0", .percent = 100, .message = "m"},
       R"({"message":"m","percent":100,"state":"error","version":"2.0.0"})",
       R"({"state":"error","version":"2.0.0","percent":100,"message":"m"})"},
      // An empty text is present, not absent.
      {{.state = update_state::error, .message = ""}, R"({"message":"","state":"error"})",
       R"({"state":"error","message":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_status_json(c.status).dump(), c.push) << c.answer;
    EXPECT_EQ(update_status_to_text(c.status), c.answer) << c.push;
  }
}

TEST(UpdateStatusForms, MessageWithQuotesAndBackslashesReachesThePageUnchanged) {
  const std::string message = "bad \"path\" C:\\temp\\x.exe\nnext line \xE2\x80\xA8 end";
  const UpdateStatus status{.state = update_state::error, .message = message};

  const std::string script = updater_script(update_status_json(status));
  const std::string head = "window.dravUpdate&&window.dravUpdate(";
  ASSERT_TRUE(script.starts_with(head)) << script;
  ASSERT_TRUE(script.ends_with(")")) << script;
  const std::string argument = script.substr(head.size(), script.size() - head.size() - 1);
  EXPECT_EQ(argument.find('\n'), std::string::npos) << "a raw line break would end the script's string";
  EXPECT_EQ(json::parse(argument)["message"], message);

  EXPECT_EQ(json::parse(update_status_to_text(status))["message"], message);
}

TEST(UpdateStatusForms, InvalidUtf8InATextBecomesAReplacementCharacter) {
  const UpdateStatus status{.state = update_state::error, .message = "a\xFFz"};
  EXPECT_EQ(update_status_to_text(status), "{\"state\":\"error\",\"message\":\"a\xEF\xBF\xBDz\"}");
  EXPECT_EQ(updater_script(update_status_json(status)),
            "window.dravUpdate&&window.dravUpdate({\"message\":\"a\xEF\xBF\xBDz\",\"state\":\"error\"})");
}

TEST(UpdaterScript, GuardsTheCallAndHasNoBlankOrSemicolon) {
  EXPECT_EQ(updater_script(json{{"state", "installing"}, {"version", nullptr}}),
            R"(window.dravUpdate&&window.dravUpdate({"state":"installing","version":null}))");
}

// Records what each audience got, in the order it got it.
struct Deliveries {
  std::vector<std::string> seen;
  StatusAudiences audiences() {
    return StatusAudiences{
        .main_page = [this](const json& value) { seen.push_back("main " + value.dump()); },
        .updater_page = [this](const json& value) { seen.push_back("updater " + value.dump()); },
        .tray = [this] { seen.push_back("tray"); },
    };
  }
};

TEST(PublishUpdateStatus, StoresThenDeliversToMainPageUpdaterPageAndTrayInThatOrder) {
  Guarded<UpdateStatus> stored;
  Deliveries deliveries;
  publish_update_status(stored, {.state = update_state::downloading, .version = "1.4.0", .percent = 5},
                        deliveries.audiences());
  EXPECT_EQ(stored.copy(), (UpdateStatus{.state = update_state::downloading, .version = "1.4.0", .percent = 5}));
  EXPECT_EQ(deliveries.seen, (std::vector<std::string>{
                                 R"(main {"percent":5,"state":"downloading","version":"1.4.0"})",
                                 R"(updater {"percent":5,"state":"downloading","version":"1.4.0"})",
                                 "tray",
                             }));

  // The next status replaces the whole record: no version or percent stays behind.
  deliveries.seen.clear();
  publish_update_status(stored, {.state = update_state::error, .message = "m"}, deliveries.audiences());
  EXPECT_EQ(stored.copy(), (UpdateStatus{.state = update_state::error, .message = "m"}));
  EXPECT_EQ(deliveries.seen.front(), R"(main {"message":"m","state":"error"})");
}

TEST(PublishUpdateStatus, AudiencesRunAfterTheLockIsReleasedAndSeeTheNewValueStored) {
  Guarded<UpdateStatus> stored;
  std::vector<UpdateStatus> read_by_audience;
  auto read_elsewhere = [&stored, &read_by_audience] {
    // Another thread takes the lock, as the tray's rebuild does: with the lock
    // still held this would never finish.
    auto reading = std::async(std::launch::async, [&stored] { return stored.copy(); });
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    read_by_audience.push_back(reading.get());
  };
  const StatusAudiences audiences{
      .main_page = [&](const json&) { read_elsewhere(); },
      .updater_page = [&](const json&) { read_elsewhere(); },
      .tray = [&] { read_elsewhere(); },
  };
  const UpdateStatus ready{.state = update_state::ready, .version = "1.4.0"};
  publish_update_status(stored, ready, audiences);
  EXPECT_EQ(read_by_audience, std::vector<UpdateStatus>(3, ready));
}

TEST(PublishUpdateStatus, MissingAudiencesAreSkipped) {
  Guarded<UpdateStatus> stored;
  publish_update_status(stored, {.state = update_state::none}, StatusAudiences{});
  EXPECT_EQ(stored.copy().state, update_state::none);
}

}  // namespace
}  // namespace drav_desktop_lib
