#include "lib/page_events.hpp"

#include <gtest/gtest.h>

namespace drav_desktop_lib {
namespace {

using nlohmann::json;

TEST(PageEventScript, WritesCompactJsonWithSortedKeys) {
  json status;
  status["version"] = "1.2.3";
  status["state"] = "downloading";
  status["percent"] = 42;
  status["message"] = "x";
  const std::pair<std::pair<const char*, json>, const char*> cases[] = {
      {{"ptt", true}, R"(window.__dravEmit&&window.__dravEmit("ptt",true))"},
      {{"ptt", false}, R"(window.__dravEmit&&window.__dravEmit("ptt",false))"},
      {{"activity", json{{"type", 0}, {"name", "Counter-Strike 2"}}},
       R"(window.__dravEmit&&window.__dravEmit("activity",{"name":"Counter-Strike 2","type":0}))"},
      {{"activity", nullptr}, R"(window.__dravEmit&&window.__dravEmit("activity",null))"},
      {{"update-status", json{{"state", "checking"}}},
       R"(window.__dravEmit&&window.__dravEmit("update-status",{"state":"checking"}))"},
      {{"update-status", status},
       R"(window.__dravEmit&&window.__dravEmit("update-status",{"message":"x","percent":42,"state":"downloading","version":"1.2.3"}))"},
      {{"activity", json{{"name", "say \"hi\" \\ </script>\n\u00e9"}, {"type", 0}}},
       "window.__dravEmit&&window.__dravEmit(\"activity\",{\"name\":\"say \\\"hi\\\" \\\\ "
       "</script>\\n\u00e9\",\"type\":0})"},
  };
  for (const auto& [event, expected] : cases)
    EXPECT_EQ(page_event_script(event.first, event.second), expected);
}

TEST(PageEventScript, NeverThrowsOnBadUtf8) {
  EXPECT_NO_THROW(page_event_script("activity", json{{"name", std::string("\xff\xfe")}}));
}

}  // namespace
}  // namespace drav_desktop_lib
