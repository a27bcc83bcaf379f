#include "updater/update_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/shell.hpp"
#include "test_server.hpp"
#include "updater/download.hpp"
#include "updater/feed.hpp"

namespace drav_desktop_lib {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view feed_of_1_4_1 = "version: v1.4.1\npath: Setup-1.4.1.exe\nsha512: abc==\nsize: 10\n";

// Holds each request in the order it arrives until the test lets it go.
class RequestGate {
 public:
  // In the server's handler.
  void pass() {
    std::unique_lock lock(mutex_);
    const int mine = arrived_++;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ > mine; });
  }
  void wait_for_arrivals(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }
  void release_next() { release(1); }
  void release_all() { release(1 << 20); }

 private:
  void release(int count) {
    std::lock_guard lock(mutex_);
    released_ += count;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int released_ = 0;
};

// A feed server whose answer can change between checks (and whose requests
// can be held), a shell state and a record of every status the checks
// publish to the main page.
class UpdateCheck : public ::testing::Test {
 protected:
  void TearDown() override { gate_.release_all(); }

  void hold_requests() {
    std::lock_guard lock(mutex_);
    hold_requests_ = true;
  }

  void serve(http_test::Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  void serve_feed(std::string body) {
    http_test::Reply reply;
    reply.body = std::move(body);
    serve(std::move(reply));
  }

  UpdateStatus check(std::string current_version = "1.4.0") { return check_at(server_.url(""), current_version); }

  UpdateStatus check_at(std::string location, std::string current_version = "1.4.0") {
    const UpdateCheckSettings settings{.current_version = std::move(current_version),
                                       .feed_location = std::move(location)};
    return check_for_update(shell_, settings, StatusAudiences{.main_page = [this](const json& value) {
                              std::lock_guard lock(mutex_);
                              pushes_.push_back(value.dump());
                            }});
  }

  std::vector<std::string> pushes() {
    std::lock_guard lock(mutex_);
    return pushes_;
  }

  // The two pushes of a check that ran: "checking", then the final status.
  void expect_pushes(const UpdateStatus& final_status) {
    EXPECT_EQ(pushes(),
              (std::vector<std::string>{R"({"state":"checking"})", update_status_json(final_status).dump()}));
  }

  std::mutex mutex_;
  http_test::Reply reply_;
  bool hold_requests_ = false;
  RequestGate gate_;
  http_test::TestServer server_{[this](const http_test::Request&) {
    bool hold = false;
    {
      std::lock_guard lock(mutex_);
      hold = hold_requests_;
    }
    if (hold) gate_.pass();
    std::lock_guard lock(mutex_);
    return reply_;
  }};
  Shell shell_{"/nonexistent/drav-update-test/config.json", Config{}};
  std::vector<std::string> pushes_;
};

TEST_F(UpdateCheck, AsksForLatestYmlWithTheCurrentUnixTime) {
  serve_feed(std::string(feed_of_1_4_1));
  const std::int64_t before = std::time(nullptr);
  check();
  const std::int64_t after = std::time(nullptr);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  const std::string prefix = "/latest.yml?t=";
  ASSERT_TRUE(requests[0].target.starts_with(prefix)) << requests[0].target;
  const std::string seconds = requests[0].target.substr(prefix.size());
  ASSERT_FALSE(seconds.empty());
  ASSERT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << seconds;
  const std::int64_t t = std::stoll(seconds);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST_F(UpdateCheck, OutcomesOfReadableAndUnreadableFeeds) {
  struct Case {
    const char* name;
    std::string feed;
    std::string current;
    UpdateStatus status;
    std::optional<UpdateInfo> pending;
  };
  const UpdateStatus unreadable{.state = update_state::error, .message = "The update feed couldn't be read."};
  const Case cases[] = {
      {"newer, version text kept as read", std::string(feed_of_1_4_1), "1.4.0",
       {.state = update_state::available, .version = "v1.4.1"},
       UpdateInfo{.version = "v1.4.1", .path = "Setup-1.4.1.exe", .sha512 = "abc==", .size = 10}},
      {"newer, CRLF, size from the files list",
       "version: '2.0.0'\r\nfiles:\r\n  - url: S.exe\r\n    size: 99\r\npath: S.EXE\r\nsha512: x\r\n", "1.4.0",
       {.state = update_state::available, .version = "2.0.0"},
       UpdateInfo{.version = "2.0.0", .path = "S.EXE", .sha512 = "x", .size = 99}},
      {"newer, no size anywhere", "version: 1.5.0\npath: a.exe\nsha512: x", "1.4.0",
       {.state = update_state::available, .version = "1.5.0"},
       UpdateInfo{.version = "1.5.0", .path = "a.exe", .sha512 = "x"}},
      {"invalid UTF-8 is read as U+FFFD", "version: 9.0.0\xFF\npath: a.exe\nsha512: x\n", "1.4.0",
       {.state = update_state::available, .version = "9.0.0\xEF\xBF\xBD"},
       UpdateInfo{.version = "9.0.0\xEF\xBF\xBD", .path = "a.exe", .sha512 = "x"}},
      {"same version", std::string(feed_of_1_4_1), "1.4.1", {.state = update_state::none}, std::nullopt},
      {"pre-release of the running version", "version: 1.4.0-beta\npath: a.exe\nsha512: x\n", "1.4.0",
       {.state = update_state::none}, std::nullopt},
      {"older", std::string(feed_of_1_4_1), "1.10.0", {.state = update_state::none}, std::nullopt},
      {"no sha512", "version: 9.0.0\npath: a.exe\n", "1.4.0", unreadable, std::nullopt},
      {"path with a slash", "version: 9.0.0\npath: x/a.exe\nsha512: x\n", "1.4.0", unreadable, std::nullopt},
      {"path ending in .exe.zip", "version: 9.0.0\npath: a.exe.zip\nsha512: x\n", "1.4.0", unreadable,
       std::nullopt},
      {"an HTML page", "<html><body>Not here</body></html>", "1.4.0", unreadable, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_.status.replace(UpdateStatus{});
    shell_.pending_update.replace(std::nullopt);
    pushes_.clear();
    serve_feed(c.feed);

    EXPECT_EQ(check(c.current), c.status);
    EXPECT_EQ(shell_.status.copy(), c.status);
    EXPECT_EQ(shell_.pending_update.copy(), c.pending);
    expect_pushes(c.status);
  }
}

TEST_F(UpdateCheck, FailedRequestsAreWrappedInTheCheckMessage) {
  http_test::Reply missing;
  missing.status = 404;
  missing.body = std::string(feed_of_1_4_1);  // an error page is never read as a feed
  serve(missing);
  const std::string refused = "http://127.0.0.1:" + std::to_string(http_test::closed_port());

  for (const std::string& location : {server_.url(""), refused}) {
    SCOPED_TRACE(location);
    pushes_.clear();
    const UpdateStatus status = check_at(location);
    EXPECT_EQ(status.state, update_state::error);
    EXPECT_EQ(status.version, std::nullopt);
    ASSERT_TRUE(status.message);
    EXPECT_TRUE(status.message->starts_with("Couldn't check for updates (")) << *status.message;
    EXPECT_TRUE(status.message->ends_with(").")) << *status.message;
    EXPECT_GT(status.message->size(), std::string_view("Couldn't check for updates ().").size());
    expect_pushes(status);
  }
  EXPECT_EQ(*check_at(server_.url("")).message, "Couldn't check for updates (HTTP status 404).");
}

// A readable feed of exactly size bytes: the header, then one filler line
// without a colon.
std::string feed_of_size(std::size_t size) {
  std::string feed = "version: 2.0.0\npath: a.exe\nsha512: x\n#";
  feed.append(size - feed.size() - 1, 'x');
  feed.push_back('\n');
  return feed;
}

TEST_F(UpdateCheck, BodyOfTenMebibytesIsReadAndOneByteMoreFailsWithTheClientsTextAlone) {
  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with Content-Length" : "ended by closing");
    http_test::Reply reply;
    reply.with_length = with_length;
    reply.close_after = !with_length;

    reply.body = feed_of_size(feed_body_limit);
    ASSERT_EQ(reply.body.size(), 10'485'760u);
    serve(reply);
    EXPECT_EQ(check(), (UpdateStatus{.state = update_state::available, .version = "2.0.0"}));

    reply.body = feed_of_size(feed_body_limit + 1);
    serve(reply);
    const UpdateStatus status = check();
    EXPECT_EQ(status.state, update_state::error);
    ASSERT_TRUE(status.message);
    EXPECT_FALSE(status.message->empty());
    EXPECT_FALSE(status.message->starts_with("Couldn't")) << *status.message;
    EXPECT_NE(*status.message, "The update feed couldn't be read.");
  }
}

TEST_F(UpdateCheck, BodyCutShortFailsWithTheReadingFailureAlone) {
  http_test::Reply reply;
  reply.body = "version: 2.0.0\n";
  reply.declared_length = 4096;
  reply.close_after = true;
  serve(reply);
  const UpdateStatus status = check();
  EXPECT_EQ(status.state, update_state::error);
  ASSERT_TRUE(status.message);
  EXPECT_FALSE(status.message->empty());
  EXPECT_FALSE(status.message->starts_with("Couldn't")) << *status.message;
  EXPECT_NE(*status.message, "The update feed couldn't be read.");
  expect_pushes(status);
}

TEST_F(UpdateCheck, DownloadingOrReadyIsLeftAloneWithoutARequest) {
  const UpdateStatus busy[] = {
      {.state = update_state::downloading, .version = "1.4.1", .percent = 40},
      {.state = update_state::ready, .version = "1.4.1"},
  };
  serve_feed(std::string(feed_of_1_4_1));
  for (const auto& stored : busy) {
    SCOPED_TRACE(stored.state);
    shell_.status.replace(stored);
    EXPECT_EQ(check(), stored);
    EXPECT_EQ(shell_.status.copy(), stored);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(pushes().empty());
}

TEST_F(UpdateCheck, EveryOtherStateChecks) {
  const UpdateStatus others[] = {
      {},
      {.state = update_state::checking},
      {.state = update_state::none},
      {.state = update_state::available, .version = "1.4.1"},
      {.state = update_state::error, .version = "1.4.1", .message = "Download failed (x)."},
  };
  serve_feed(std::string(feed_of_1_4_1));
  for (const auto& stored : others) {
    SCOPED_TRACE(stored.state);
    shell_.status.replace(stored);
    pushes_.clear();
    const UpdateStatus status = check();
    EXPECT_EQ(status, (UpdateStatus{.state = update_state::available, .version = "v1.4.1"}));
    expect_pushes(status);
  }
  EXPECT_EQ(server_.requests().size(), std::size(others));
}

TEST_F(UpdateCheck, AFailedOrEmptyCheckLeavesAnEarlierUpdatePending) {
  serve_feed(std::string(feed_of_1_4_1));
  ASSERT_EQ(check().state, update_state::available);
  const auto pending = shell_.pending_update.copy();
  ASSERT_TRUE(pending);

  http_test::Reply missing;
  missing.status = 404;
  serve(missing);
  EXPECT_EQ(check().state, update_state::error);
  EXPECT_EQ(shell_.pending_update.copy(), pending);

  serve_feed("version: 0.1.0\npath: old.exe\nsha512: y\n");
  EXPECT_EQ(check().state, update_state::none);
  EXPECT_EQ(shell_.pending_update.copy(), pending);

  // A newer find replaces it.
  serve_feed("version: 3.0.0\npath: new.exe\nsha512: z\n");
  EXPECT_EQ(check().state, update_state::available);
  EXPECT_EQ(shell_.pending_update.copy(), (UpdateInfo{.version = "3.0.0", .path = "new.exe", .sha512 = "z"}));
}

// The statuses a check may end on: only its own "checking" is replaced.
TEST_F(UpdateCheck, TheFinalStatusReplacesOnlyAStatusThatIsStillChecking) {
  struct Case {
    const char* name;
    std::optional<UpdateStatus> meanwhile;  // stored while the feed is asked for
    UpdateStatus end;
  };
  const UpdateStatus available{.state = update_state::available, .version = "v1.4.1"};
  const UpdateStatus downloading{.state = update_state::downloading, .version = "v1.4.1", .percent = 0};
  const UpdateStatus ready{.state = update_state::ready, .version = "v1.4.1"};
  const std::vector<Case> cases = {
      {"nothing happens", std::nullopt, available},
      {"another check begins", UpdateStatus{.state = update_state::checking}, available},
      {"a download starts", downloading, downloading},
      {"a download is done", ready, ready},
  };
  serve_feed(std::string(feed_of_1_4_1));
  hold_requests();
  for (std::size_t round = 0; round < cases.size(); ++round) {
    const Case& c = cases[round];
    SCOPED_TRACE(c.name);
    shell_.status.replace(UpdateStatus{.state = update_state::none});
    {
      std::lock_guard lock(mutex_);
      pushes_.clear();
    }
    std::future<UpdateStatus> checked = std::async(std::launch::async, [this] { return check(); });
    gate_.wait_for_arrivals(static_cast<int>(round) + 1);
    if (c.meanwhile) shell_.status.replace(*c.meanwhile);
    gate_.release_next();

    EXPECT_EQ(checked.get(), c.end);
    EXPECT_EQ(shell_.status.copy(), c.end);
    if (c.end == available)
      expect_pushes(available);
    else
      EXPECT_EQ(pushes(), std::vector<std::string>{R"({"state":"checking"})"});
  }
}

TEST_F(UpdateCheck, TwoOverlappingChecksAndADownloadBetweenTheirEndsGiveOneDownload) {
  serve_feed(std::string(feed_of_1_4_1));
  hold_requests();
  std::mutex started_mutex;
  std::vector<UpdateInfo> started;
  const DownloadActions actions{
      .publish = [this](UpdateStatus status) { publish_update_status(shell_.status, std::move(status), {}); },
      .show_updater_window = [] {},
      .install_update = [] {},
      .spawn_error_close = [] {},
      .start_download =
          [&](UpdateInfo info) {
            std::lock_guard lock(started_mutex);
            started.push_back(std::move(info));
          },
  };

  std::future<UpdateStatus> first = std::async(std::launch::async, [this] { return check(); });
  gate_.wait_for_arrivals(1);
  std::future<UpdateStatus> second = std::async(std::launch::async, [this] { return check(); });
  gate_.wait_for_arrivals(2);

  gate_.release_next();
  EXPECT_EQ(first.get(), (UpdateStatus{.state = update_state::available, .version = "v1.4.1"}));
  const UpdateStatus downloading{.state = update_state::downloading, .version = "v1.4.1", .percent = 0};
  EXPECT_EQ(start_update_download(shell_, actions), downloading);

  gate_.release_next();
  EXPECT_EQ(second.get(), downloading);
  EXPECT_EQ(shell_.status.copy(), downloading);
  // A second request to download (the tray, the page) finds it under way.
  EXPECT_EQ(start_update_download(shell_, actions), downloading);
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(UpdateCheck, AFeedRedirectedFromHttpsToHttpIsRefused) {
  serve_feed(std::string(feed_of_1_4_1));
  http_test::TlsTestServer secure([this](const http_test::Request& r) {
    return http_test::Reply{.status = 302, .headers = {{"Location", server_.url(r.target)}}};
  });
  const UpdateCheckSettings settings{.current_version = "1.4.0",
                                     .feed_location = secure.url(""),
                                     .http = HttpOptions{.ca_file = secure.certificate_file().string()}};
  const UpdateStatus status = check_for_update(shell_, settings, StatusAudiences{});
  EXPECT_EQ(status,
            (UpdateStatus{.state = update_state::error,
                          .message = "Couldn't check for updates (redirect from https to http refused)."}));
  EXPECT_EQ(secure.requests().size(), 1u);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(shell_.pending_update.copy(), std::nullopt);
}

TEST(CheckSchedule, WaitsTheFirstDelayThenChecksAndWaitsThePeriodForEver) {
  struct Stop {};
  std::vector<std::string> steps;
  auto check = [&steps] { steps.push_back("check"); };
  auto sleep = [&steps](std::chrono::milliseconds delay) {
    steps.push_back("sleep " + std::to_string(delay.count()));
    if (steps.size() >= 5) throw Stop{};
  };
  EXPECT_THROW(run_check_schedule(check, sleep, first_check_delay, check_period), Stop);
  EXPECT_EQ(steps, (std::vector<std::string>{"sleep 8000", "check", "sleep 14400000", "check", "sleep 14400000"}));
}

}  // namespace
}  // namespace drav_desktop_lib
