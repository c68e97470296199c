#include "robot-cloud/flags.h"

#include <cstddef>
#include <exception>
#include <utility>

namespace robotagent::robotcloud {

const char kUsage[] =
    "usage: robot-cloud [--listen HOST:PORT] --cert FILE --key FILE [--timeout S]\n"
    "                   [--wait S] [--max-robots N] [--expose [HOST:]PORT [--expose-cert FILE "
    "--expose-key FILE]]\n"
    "                   [--redis HOST:PORT [--registry-ttl S] [--node-address HOST:PORT]\n"
    "                   [--node-ca FILE]] [--metrics HOST:PORT]\n"
    "                   [--service | --once COMMAND [ARGS...]]\n"
    "       robot-cloud --generate-certs DIR\n"
    "\n"
    "Listens for robots' reverse tunnels over TLS (default 127.0.0.1:8443) and runs\n"
    "commands through them, one per line from standard input, or the one given\n"
    "after --once.\n"
    "A command that needs a robot waits up to --wait seconds (default 30) for one.\n"
    "--timeout bounds each call through a tunnel (default 10 s).\n"
    "--max-robots bounds the tunnels held at once (default: the file descriptor\n"
    "limit less those open at start and a reserve of a sixteenth of it, at least\n"
    "32); robots past it, or arriving while fewer than half the reserve of\n"
    "descriptors are free, are refused with RESOURCE_EXHAUSTED.\n"
    "--generate-certs writes a throwaway CA (ca.pem) and a server certificate for\n"
    "localhost, 127.0.0.1 and ::1 (server.pem, server.key) into DIR and exits; robots\n"
    "must trust DIR/ca.pem.\n"
    "--expose serves a gRPC port (HOST defaults to 127.0.0.1) that forwards any call,\n"
    "unary or streaming, to the robot named by the request metadata \"robot\" (#N,\n"
    "hostname or robotname; optional with one robot connected). Plaintext on loopback\n"
    "only; with --expose-cert and --expose-key it serves TLS on any address. The tool\n"
    "then keeps serving after standard input ends, until SIGINT or SIGTERM.\n"
    "The same port answers robot_tunnel.RobotService (GetRobotsStatus,\n"
    "GetRobotsServices, ListRobots): the robots' directory.\n"
    "--redis makes the tool one node of several: it writes which robots it holds\n"
    "into that Redis (entries live --registry-ttl seconds, default 15, refreshed\n"
    "while the tunnels live) under its --node-address (default: the --expose\n"
    "address), forwards calls and directory queries for robots on other nodes to\n"
    "theirs, and answers the directory for the whole fleet. Other nodes are called\n"
    "in plaintext, or over TLS trusting --node-ca (default: the system's roots)\n"
    "when this node serves TLS.\n"
    "--metrics serves the node's metrics in Prometheus's text format on\n"
    "http://HOST:PORT/metrics (robots, tunnels, calls by method and code, latency,\n"
    "bytes, refusals by budget, registry errors, descriptors left).\n"
    "--service runs the node under systemd (robot-cloud.service): it serves until\n"
    "SIGTERM, reads no commands, takes a file flag's bare file name (server.pem)\n"
    "from systemd's credentials ($CREDENTIALS_DIRECTORY), and tells systemd when it\n"
    "is ready, how many robots it holds and, for the watchdog, that it makes progress.\n"
    "\n";

namespace {

bool ParseSeconds(const std::string& text, int* seconds) {
  try {
    std::size_t used = 0;
    int value = std::stoi(text, &used);
    if (used != text.size() || value < 0) return false;
    *seconds = value;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Splits "HOST:PORT" (the port a number from 1 to 65535); false otherwise.
bool SplitHostPort(const std::string& address, std::string* host, int* port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  int number = 0;
  if (!ParseSeconds(address.substr(colon + 1), &number) || number < 1 || number > 65535) {
    return false;
  }
  *host = address.substr(0, colon);
  *port = number;
  return true;
}

// The flags that take one word, and where it goes.
struct WordFlag {
  const char* name;
  std::string Flags::*field;
};
constexpr WordFlag kWordFlags[] = {
    {"--listen", &Flags::listen},
    {"--cert", &Flags::cert_file},
    {"--key", &Flags::key_file},
    {"--expose", &Flags::expose},
    {"--expose-cert", &Flags::expose_cert_file},
    {"--expose-key", &Flags::expose_key_file},
    {"--node-address", &Flags::node_address},
    {"--node-ca", &Flags::node_ca_file},
    {"--redis", &Flags::redis},
    {"--generate-certs", &Flags::generate_dir},
    {"--metrics", &Flags::metrics},
};

// The flags that take whole numbers (of seconds, or counts), from
// `minimum` on.
struct SecondsFlag {
  const char* name;
  int Flags::*field;
  int minimum;
  const char* unit;
};
constexpr SecondsFlag kSecondsFlags[] = {
    {"--timeout", &Flags::timeout_seconds, 0, "whole seconds"},
    {"--wait", &Flags::wait_seconds, 0, "whole seconds"},
    {"--registry-ttl", &Flags::registry_ttl_seconds, 1, "whole seconds"},
    {"--max-robots", &Flags::max_robots, 1, "a whole number"},
};

template <typename Flag, std::size_t N>
const Flag* Find(const Flag (&flags)[N], const std::string& name) {
  for (const auto& flag : flags) {
    if (name == flag.name) return &flag;
  }
  return nullptr;
}

// Reads the arguments one by one into `flags`; the first problem met.
std::optional<std::string> ReadArguments(const std::vector<std::string>& args, Flags* flags) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--once") {
      flags->once = true;
      flags->once_words.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      if (flags->once_words.empty()) return "--once needs a command";
      return std::nullopt;
    }
    if (arg == "--service") {
      flags->service = true;
      continue;
    }
    const WordFlag* word = Find(kWordFlags, arg);
    const SecondsFlag* seconds = Find(kSecondsFlags, arg);
    if (word == nullptr && seconds == nullptr) return "unknown argument " + arg;
    if (i + 1 >= args.size()) return arg + " needs a value";
    const std::string& value = args[++i];
    if (word != nullptr) {
      flags->*word->field = value;
      // A bare port is on loopback.
      if (word->field == &Flags::expose && value.find(':') == std::string::npos) {
        flags->expose = "127.0.0.1:" + value;
      }
      continue;
    }
    int& field = flags->*seconds->field;
    if (!ParseSeconds(value, &field) || field < seconds->minimum) {
      return arg + " takes " + seconds->unit +
             (seconds->minimum > 0 ? " from " + std::to_string(seconds->minimum) : "") + ", not " +
             value;
    }
  }
  return std::nullopt;
}

// The rules between flags; the first one broken.
std::optional<std::string> CheckCombination(Flags* flags) {
  if (flags->expose_cert_file.empty() != flags->expose_key_file.empty() ||
      (!flags->expose_cert_file.empty() && flags->expose.empty())) {
    return "--expose-cert and --expose-key go together, with --expose";
  }
  if ((!flags->redis.empty() || !flags->node_address.empty() || !flags->node_ca_file.empty()) &&
      flags->expose.empty()) {
    return "--redis, --node-address and --node-ca need --expose";
  }
  if (!flags->redis.empty() &&
      !SplitHostPort(flags->redis, &flags->redis_host, &flags->redis_port)) {
    return "--redis takes HOST:PORT, not " + flags->redis;
  }
  if (flags->once && !flags->expose.empty()) {
    return "--expose serves until stopped; it does not go with --once";
  }
  if (flags->once && flags->service) {
    return "--service serves until stopped; it does not go with --once";
  }
  if (flags->generate_dir.empty() && (flags->cert_file.empty() || flags->key_file.empty())) {
    return "--cert and --key are needed (or --generate-certs DIR)";
  }
  return std::nullopt;
}

}  // namespace

std::optional<Flags> ParseFlags(const std::vector<std::string>& args, std::string* error) {
  Flags flags;
  if (!args.empty() && (args.front() == "--help" || args.front() == "-h")) {
    flags.help = true;
    return flags;
  }
  auto problem = ReadArguments(args, &flags);
  if (!problem) problem = CheckCombination(&flags);
  if (problem) {
    *error = std::move(*problem);
    return std::nullopt;
  }
  return flags;
}

}  // namespace robotagent::robotcloud
