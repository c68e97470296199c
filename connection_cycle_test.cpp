// The operator's tunnel settings read from the environment.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "connection_cycle.h"

namespace robotagent {
namespace {

TEST(TunnelSettingsTest, ReadsWholeNumbersAndKeepsDefaultsForTheRest) {
  struct Case {
    std::map<std::string, std::string> env;
    long keepalive_s;
    long timeout_s;
    size_t max_calls;
    size_t max_request_bytes;
    size_t problems;
  };
  const Case cases[] = {
      {{}, 360, 20, 4096, size_t{256} << 20, 0},
      {{{"ROBOT_AGENT_KEEPALIVE_SECONDS", "10"},
        {"ROBOT_AGENT_KEEPALIVE_TIMEOUT_SECONDS", "5"},
        {"ROBOT_AGENT_MAX_CALLS", "100"},
        {"ROBOT_AGENT_MAX_REQUEST_MIB", "64"}},
       10, 5, 100, size_t{64} << 20, 0},
      // Empty means unset; anything else that is not a whole number in
      // range keeps the default and is reported.
      {{{"ROBOT_AGENT_KEEPALIVE_SECONDS", ""}}, 360, 20, 4096, size_t{256} << 20, 0},
      {{{"ROBOT_AGENT_KEEPALIVE_SECONDS", "0"},
        {"ROBOT_AGENT_KEEPALIVE_TIMEOUT_SECONDS", "ten"},
        {"ROBOT_AGENT_MAX_CALLS", "-1"},
        {"ROBOT_AGENT_MAX_REQUEST_MIB", "12x"}},
       360, 20, 4096, size_t{256} << 20, 4},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    TunnelSettings settings = TunnelSettingsFromEnvironment(
        [&](const char* name) -> const char* {
          auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        &problems);
    EXPECT_EQ(settings.keepalive.time, std::chrono::seconds(c.keepalive_s));
    EXPECT_EQ(settings.keepalive.timeout, std::chrono::seconds(c.timeout_s));
    EXPECT_EQ(settings.limits.max_live_calls, c.max_calls);
    EXPECT_EQ(settings.limits.max_request_bytes, c.max_request_bytes);
    ASSERT_EQ(problems.size(), c.problems);
  }
  std::vector<std::string> problems;
  TunnelSettingsFromEnvironment(
      [](const char* name) -> const char* {
        return std::string(name) == "ROBOT_AGENT_MAX_CALLS" ? "lots" : nullptr;
      },
      &problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "Ignoring ROBOT_AGENT_MAX_CALLS=lots: not a whole number from 1 to 1000000");
}

}  // namespace
}  // namespace robotagent
