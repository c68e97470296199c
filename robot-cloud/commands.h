// The operator commands of robot-cloud, run against the robots connected to
// a cloud peer.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "grpc-tunnel/cloud/cloud_peer.h"

namespace robotagent::robotcloud {

struct CommandSettings {
  // Limit of one command's calls through the tunnel.
  std::chrono::milliseconds call_timeout{10000};
  // How long a command that needs a robot waits for one to connect when none
  // that fits is there yet (0: do not wait).
  std::chrono::milliseconds robot_wait{0};
};

// Exit codes of a command.
inline constexpr int kCommandOk = 0;
inline constexpr int kCommandFailed = 1;  // no such robot, the robot failed the call, ...
inline constexpr int kCommandUsage = 2;   // unknown command or wrong arguments

// Runs one command, given as its words ("ping", "rb-17", "hello"). Results go
// to `out`, problems to `err` as one line of text each. Commands:
//   robots                      connected tunnels with their metadata
//   ping [robot] [text]         RobotPingService/Ping round trip
//   services [robot]            services listed by the robot's reflection
//   describe [robot] <name>     schema file of a symbol, or a file by name
//   help
// A robot is named by its tunnel number ("3" or "#3"), its "hostname" or its
// "robotname"; it may be left out when exactly one robot is connected.
int RunCommand(cloud::CloudPeer& peer, const std::vector<std::string>& words,
               const CommandSettings& settings, std::ostream& out, std::ostream& err);

// The text of "help".
std::string CommandHelp();

// Splits a command line at runs of spaces and tabs.
std::vector<std::string> SplitWords(const std::string& line);

}  // namespace robotagent::robotcloud
