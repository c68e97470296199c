#include "robot-cloud/commands.h"

#include <algorithm>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "cloud/robot_ping.pb.h"
#include "robot-cloud/client_status.h"
#include "robot-cloud/log_text.h"
#include "robot-cloud/reflection_client.h"
#include "robot-cloud/robots.h"

namespace robotagent::robotcloud {

namespace {

using cloud::Tunnel;
using Clock = std::chrono::steady_clock;

constexpr char kPingMethod[] = "/robot_ping.RobotPingService/Ping";
// How often a command that waits for a robot looks for it again.
constexpr std::chrono::milliseconds kRobotPoll{20};

// What a robot chose (its names, its messages, its services) is written
// through LogText: one line stays one line, whatever the robot sent.

// The robot as the lines below name it.
std::string Named(const Tunnel& tunnel) { return LogText(Label(tunnel)); }

// Whether `word` names a connected robot (so it is not the command's own
// argument).
bool NamesRobot(cloud::CloudPeer& peer, const std::string& word) {
  return !MatchingRobots(peer, word).empty();
}

// The one robot the command is for, waiting up to settings.robot_wait for a
// fitting one to connect. Null with a message on `err` otherwise.
//
// It waits by looking at the peer's tunnels again every kRobotPoll and never
// takes tunnels from AcceptTunnel: in the interactive mode the announcer
// thread is the one consumer of that queue. A command that competed for it
// either hid the tunnel from the announcer or, when the announcer took the
// tunnel first, sat out its whole wait and then said "no robot is connected"
// right after "robot connected: #1".
std::shared_ptr<Tunnel> PickRobot(cloud::CloudPeer& peer,
                                  const std::optional<std::string>& selector,
                                  const CommandSettings& settings, std::ostream& err) {
  const auto deadline = Clock::now() + settings.robot_wait;
  auto found = MatchingRobots(peer, selector);
  while (found.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<Clock::duration>(kRobotPoll, deadline - Clock::now()));
    found = MatchingRobots(peer, selector);
  }
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    err << (selector ? "no connected robot is named " + *selector : "no robot is connected")
        << "\n";
  } else {
    err << found.size() << " robots are connected; name one (see `robots`)\n";
  }
  return nullptr;
}

int Robots(cloud::CloudPeer& peer, std::ostream& out) {
  auto tunnels = peer.Tunnels();
  if (tunnels.empty()) {
    out << "no robots connected\n";
    return kCommandOk;
  }
  for (const auto& tunnel : tunnels) {
    out << "#" << tunnel->id() << "  " << LogText(tunnel->peer());
    if (tunnel->robot_closed()) out << "  (closing)";
    out << "\n";
    // Who the robot proved to be, then its own keys, then whatever else
    // gRPC delivered.
    if (!tunnel->robot_identity().empty()) {
      out << "    certificate: " << LogText(tunnel->robot_identity()) << "\n";
    }
    const auto& metadata = tunnel->opening_metadata();
    for (const char* key : {"hostname", "robotname", "services"}) {
      for (const auto& value : cloud::MetadataValues(metadata, key)) {
        out << "    " << key << ": " << LogText(value) << "\n";
      }
    }
    for (const auto& [key, values] : metadata) {
      if (key == "hostname" || key == "robotname" || key == "services") continue;
      for (const auto& value : values) {
        out << "    " << LogText(key) << ": " << LogText(value) << "\n";
      }
    }
  }
  return kCommandOk;
}

// The robot's status as the operator reads it: a code that is not gRPC's is
// shown as UNKNOWN's, and said so.
std::string DescribeStatus(const grpc::Status& robot_status, int32_t robot_code) {
  const grpc::Status status = ClientStatus(robot_status);
  std::string text =
      "code " + std::to_string(status.error_code()) + " (" + LogText(status.error_message()) + ")";
  if (!IsGrpcCode(robot_code)) {
    text += " (sent as code " + std::to_string(robot_code) + ", which is not a gRPC code)";
  }
  return text;
}

int Ping(cloud::CloudPeer& peer, std::vector<std::string> args, const CommandSettings& settings,
         std::ostream& out, std::ostream& err) {
  std::optional<std::string> selector;
  if (!args.empty() && (args.size() >= 2 || NamesRobot(peer, args.front()))) {
    selector = args.front();
    args.erase(args.begin());
  }
  if (args.size() > 1) {
    err << "usage: ping [robot] [text]\n";
    return kCommandUsage;
  }
  auto tunnel = PickRobot(peer, selector, settings, err);
  if (tunnel == nullptr) return kCommandFailed;

  robot_ping::PingRequest request;
  request.set_data(args.empty() ? "ping" : args.front());
  const auto start = Clock::now();
  auto result =
      tunnel->UnaryCall(kPingMethod, request.SerializeAsString(), {}, settings.call_timeout);
  const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start);
  if (!result.status.ok()) {
    err << "ping " << Named(*tunnel)
        << " failed: " << DescribeStatus(result.status, result.robot_code) << "\n";
    return kCommandFailed;
  }
  robot_ping::PingResponse response;
  if (!response.ParseFromString(result.response)) {
    err << "ping " << Named(*tunnel) << ": the response does not parse\n";
    return kCommandFailed;
  }
  const bool same = response.data() == request.data();
  out << "pong from " << Named(*tunnel) << ": " << response.data().size() << " bytes in "
      << std::fixed << std::setprecision(3) << elapsed.count() << " ms, "
      << (same ? "bytes match" : "BYTES DIFFER") << "\n";
  return same ? kCommandOk : kCommandFailed;
}

int Services(cloud::CloudPeer& peer, const std::vector<std::string>& args,
             const CommandSettings& settings, std::ostream& out, std::ostream& err) {
  if (args.size() > 1) {
    err << "usage: services [robot]\n";
    return kCommandUsage;
  }
  std::optional<std::string> selector;
  if (!args.empty()) selector = args.front();
  auto tunnel = PickRobot(peer, selector, settings, err);
  if (tunnel == nullptr) return kCommandFailed;
  std::string error;
  auto names = ListServices(*tunnel, settings.call_timeout, &error);
  if (!names) {
    err << "services of " << Named(*tunnel) << ": " << LogText(error) << "\n";
    return kCommandFailed;
  }
  for (const auto& name : *names) out << LogText(name) << "\n";
  return kCommandOk;
}

int Describe(cloud::CloudPeer& peer, const std::vector<std::string>& args,
             const CommandSettings& settings, std::ostream& out, std::ostream& err) {
  if (args.empty() || args.size() > 2) {
    err << "usage: describe [robot] <symbol-or-file>\n";
    return kCommandUsage;
  }
  std::optional<std::string> selector;
  if (args.size() == 2) selector = args.front();
  const std::string& name = args.back();
  auto tunnel = PickRobot(peer, selector, settings, err);
  if (tunnel == nullptr) return kCommandFailed;
  std::string error;
  auto described = DescribeFile(*tunnel, name, settings.call_timeout, &error);
  if (!described) {
    err << "describe " << name << " on " << Named(*tunnel) << ": " << LogText(error) << "\n";
    return kCommandFailed;
  }
  out << "// " << LogText(described->file->name());
  if (name != described->file->name()) out << " (defines " << name << ")";
  out << "\n" << described->file->DebugString();
  return kCommandOk;
}

}  // namespace

std::string CommandHelp() {
  return "commands:\n"
         "  robots                      list connected robots and their metadata\n"
         "  ping [robot] [text]         ping a robot and time the round trip\n"
         "  services [robot]            list the services the robot offers\n"
         "  describe [robot] <name>     show the schema file of a symbol, or a .proto file\n"
         "  help                        this text\n"
         "  quit                        leave (interactive mode)\n"
         "A robot is named by its number (#3), its hostname or its robotname (with\n"
         "--robot-ca: its certificate's name); with one robot connected the name may be\n"
         "left out.\n";
}

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream stream(line);
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

int RunCommand(cloud::CloudPeer& peer, const std::vector<std::string>& words,
               const CommandSettings& settings, std::ostream& out, std::ostream& err) {
  if (words.empty()) return kCommandOk;
  const std::string& command = words.front();
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (command == "robots") {
    if (!args.empty()) {
      err << "usage: robots\n";
      return kCommandUsage;
    }
    return Robots(peer, out);
  }
  if (command == "ping") return Ping(peer, args, settings, out, err);
  if (command == "services") return Services(peer, args, settings, out, err);
  if (command == "describe") return Describe(peer, args, settings, out, err);
  if (command == "help") {
    out << CommandHelp();
    return kCommandOk;
  }
  err << "unknown command: " << command << " (try `help`)\n";
  return kCommandUsage;
}

}  // namespace robotagent::robotcloud
