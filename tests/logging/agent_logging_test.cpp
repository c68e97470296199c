// End-to-end logging of the robot-agent binary: the lines on standard error
// under each SPDLOG_* environment, and the entries that reach a real
// systemd-journald.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace robotagent::testing {
namespace {

using namespace ::robotagent::testsupport;

namespace fs = std::filesystem;

const std::vector<std::string> kLogVariables = {"SPDLOG_STDOUT", "SPDLOG_SYSTEMD", "SPDLOG_LEVEL"};
constexpr auto kTimeout = std::chrono::seconds(20);

std::string RegexEscape(std::string_view text) {
  static const std::string kMetaCharacters = "\\^$.|?*+()[]{}";
  std::string out;
  for (char c : text) {
    if (kMetaCharacters.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The source line `line` (counting from 1) of `file`, or "" when there is none.
std::string SourceLine(const std::string& file, int line) {
  std::ifstream in(file);
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    if (number == line) return text;
  }
  return "";
}

// A fresh directory with a configuration file the agent can load, and the
// path of one that does not exist.
class AgentLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    config_ = dir_.Write("agent.ini", "[server]\nRunMode = release\n[tunnel]\nHost = 127.0.0.1:1\n");
    missing_ = dir_ / "missing.ini";
  }

  ChildResult RunAgent(const std::string& config,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    ChildOptions options;
    options.argv = {ROBOT_AGENT_BINARY, "-c", config};
    options.env = EnvironmentWith(env, kLogVariables);
    options.cwd = dir_.path().string();
    return RunChild(options, kTimeout);
  }

  // Matches a whole stderr line of the agent, "<count> [<LEVEL>] <message>
  // <file>:<line>", where message is a regular expression, and checks that
  // file:line is a real source line that holds `callText`.
  static void ExpectLine(const std::string& line, int count, std::string_view level,
                         const std::string& messagePattern, std::string_view callText) {
    std::regex pattern("^" + std::to_string(count) + " \\[" + std::string(level) + "\\] " +
                       messagePattern + " (/\\S+):([0-9]+)$");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
    // The call may be wrapped over two lines; its first line is the one named.
    std::string source = SourceLine(match[1], std::stoi(match[2]));
    std::string next = SourceLine(match[1], std::stoi(match[2]) + 1);
    EXPECT_THAT(source + next, ::testing::HasSubstr(std::string(callText))) << line;
  }

  std::string UseConfigPattern(const std::string& path) const {
    return "Use config file " + RegexEscape(path);
  }
  std::string FatalPattern(const std::string& path) const {
    return "ErrorCode: 101300007, config Setup, fail to parse '" + RegexEscape(path) + "': .+";
  }

  testsupport::TempDir dir_{"agent-logging-test"};
  std::string config_;
  std::string missing_;
};

TEST_F(AgentLoggingTest, FirstLineIsTheNumberedConfigMessageAndTheAgentKeepsRunning) {
  ChildOptions options;
  options.argv = {ROBOT_AGENT_BINARY, "-c", config_};
  options.env = EnvironmentWith({{"SPDLOG_SYSTEMD", "false"}}, kLogVariables);
  std::string error;
  auto agent = ChildProcess::Start(options, &error);
  ASSERT_NE(agent, nullptr) << error;

  ASSERT_TRUE(agent->WaitForStderr("\n", kTimeout)) << agent->Stderr();
  ExpectLine(Lines(agent->Stderr()).front(), 1, "INFO", UseConfigPattern(config_),
             "Use config file");

  agent->Kill();
  ChildExit exit = agent->Wait(kTimeout);
  EXPECT_EQ(exit.signal, SIGKILL) << "the agent ended on its own";
}

TEST_F(AgentLoggingTest, MissingConfigLogsInfoThenFatalAndExitsOne) {
  ChildResult result = RunAgent(missing_, {{"SPDLOG_SYSTEMD", "false"}});

  ASSERT_EQ(result.startError, "");
  EXPECT_TRUE(result.exit.exited);
  EXPECT_EQ(result.exit.status, 1);
  EXPECT_EQ(result.out, "");
  auto lines = Lines(result.err);
  ASSERT_EQ(lines.size(), 2u) << result.err;
  ExpectLine(lines[0], 1, "INFO", UseConfigPattern(missing_), "Use config file");
  ExpectLine(lines[1], 2, "FATAL", FatalPattern(missing_), "config Setup, fail to parse");
}

TEST_F(AgentLoggingTest, OutputOffLeavesStandardErrorEmpty) {
  ChildResult result =
      RunAgent(missing_, {{"SPDLOG_STDOUT", "false"}, {"SPDLOG_SYSTEMD", "false"}});

  ASSERT_EQ(result.startError, "");
  EXPECT_TRUE(result.exit.exited);
  EXPECT_EQ(result.exit.status, 1);
  EXPECT_EQ(result.err, "");
}

TEST_F(AgentLoggingTest, LevelAboveInfoHidesTheConfigMessage) {
  for (const char* level : {"warn", "err", "critical"}) {
    SCOPED_TRACE(level);
    ChildResult result = RunAgent(missing_, {{"SPDLOG_LEVEL", level}, {"SPDLOG_SYSTEMD", "false"}});

    ASSERT_EQ(result.startError, "");
    EXPECT_EQ(result.exit.status, 1);
    auto lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    // The info entry did not pass, so it was not counted either.
    ExpectLine(lines[0], 1, "FATAL", FatalPattern(missing_), "config Setup, fail to parse");
  }
}

TEST_F(AgentLoggingTest, LevelOutsideTheTableMeansInfo) {
  for (const char* level : {"WARN", "error", "warning", "Critical", "3", ""}) {
    SCOPED_TRACE(level);
    ChildResult result = RunAgent(missing_, {{"SPDLOG_LEVEL", level}, {"SPDLOG_SYSTEMD", "false"}});

    ASSERT_EQ(result.startError, "");
    EXPECT_EQ(result.exit.status, 1);
    auto lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    ExpectLine(lines[0], 1, "INFO", UseConfigPattern(missing_), "Use config file");
  }
}

// One entry of `journalctl -o export`: field name to value.
using ExportEntry = std::map<std::string, std::string>;

// Parses the export format: "NAME=value\n" or, for binary values, "NAME\n",
// a 64-bit little-endian length, the value and "\n"; an empty line ends an
// entry.
std::vector<ExportEntry> ParseExport(const std::string& data) {
  std::vector<ExportEntry> entries;
  ExportEntry entry;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) break;
    std::string line = data.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) {
      if (!entry.empty()) entries.push_back(std::move(entry));
      entry.clear();
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      entry[line.substr(0, eq)] = line.substr(eq + 1);
      continue;
    }
    if (pos + 8 > data.size()) break;
    uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(data[pos + i]);
    pos += 8;
    if (pos + length + 1 > data.size()) break;
    entry[line] = data.substr(pos, length);
    pos += length + 1;
  }
  if (!entry.empty()) entries.push_back(std::move(entry));
  return entries;
}

// The fields an application sent (journald's own start with "_").
std::vector<std::string> SentFieldNames(const ExportEntry& entry) {
  std::vector<std::string> names;
  for (const auto& [name, value] : entry) {
    if (!name.starts_with("_")) names.push_back(name);
  }
  return names;
}

TEST_F(AgentLoggingTest, EntriesReachARealJournal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount in a private namespace";
  ChildResult probe =
      RunChild({{"/usr/bin/unshare", "-m", "/bin/true"}, EnvironmentWith({}), ""}, kTimeout);
  if (!probe.exit.exited || probe.exit.status != 0) {
    GTEST_SKIP() << "unshare -m does not work here: " << probe.startError << probe.err;
  }

  ChildResult run =
      RunChild({{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/bash",
                 JOURNALD_ROUNDTRIP_SCRIPT, ROBOT_AGENT_BINARY, missing_, dir_.path().string()},
                EnvironmentWith({}),
                ""},
               std::chrono::seconds(60));
  ASSERT_EQ(run.startError, "");
  ASSERT_FALSE(run.exit.timedOut);
  if (run.exit.exited && run.exit.status == 77) GTEST_SKIP() << run.err;
  ASSERT_EQ(run.exit.status, 0) << run.err << ReadFile(dir_.path() / "journald.log");

  EXPECT_EQ(ReadFile(dir_.path() / "agent.status"), "1\n");
  // The journal is reachable, so start-up has nothing to complain about.
  auto lines = Lines(ReadFile(dir_.path() / "agent.stderr"));
  ASSERT_EQ(lines.size(), 2u);
  auto entries = ParseExport(ReadFile(dir_.path() / "entries.export"));
  ASSERT_EQ(entries.size(), 2u);
  const struct { std::string priority; } expected[] = {{"6"}, {"2"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i]);
    const ExportEntry& entry = entries[i];
    EXPECT_THAT(SentFieldNames(entry),
                ::testing::UnorderedElementsAre("PRIORITY", "MESSAGE", "CODE_FILE", "CODE_LINE"));
    EXPECT_EQ(entry.at("PRIORITY"), expected[i].priority);
    // The journal gets the same line as standard error, line break included.
    EXPECT_EQ(entry.at("MESSAGE"), lines[i] + "\n");
    EXPECT_THAT(lines[i],
                ::testing::EndsWith(" " + entry.at("CODE_FILE") + ":" + entry.at("CODE_LINE")));
  }
}

}  // namespace
}  // namespace robotagent::testing
