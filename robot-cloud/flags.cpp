/*
 * Turns the command line into a `Flags` value, or into one message saying what is wrong with it.
 * Small tables map each flag's name to the `Flags` field it fills, and a reading pass walks the
 * arguments and stores values through them. A second pass then checks the rules between flags,
 * which can only be judged once everything has been read. Both passes report the first problem as
 * an optional string, where an empty optional means success. The usage text is kept here by hand,
 * separately from the tables.
 */
#include "robot-cloud/flags.h"

#include <cstddef>
#include <exception>
#include <utility>

#include "robot-cloud/addresses.h"

namespace robotagent::robotcloud {

// Nothing here ties this text to the code: a new flag needs both a table row below and a mention
// here. The defaults it quotes are not set in this file either, since parsing starts from a
// default-constructed `Flags`, so a changed default must be changed here too.
const char kUsage[] =
    "usage: robot-cloud [--listen HOST:PORT] --cert FILE --key FILE\n"
    "                   [--robot-ca FILE | --allow-unauthenticated-robots] [--timeout S]\n"
    "                   [--wait S] [--max-robots N] [--expose [HOST:]PORT [--expose-cert FILE "
    "--expose-key FILE]\n"
    "                   [--max-calls N] [--max-client-calls N] [--access-log]\n"
    "                   [--expose-client-ca FILE] [--expose-tokens FILE] [--expose-policy FILE]\n"
    "                   [--expose-unauthenticated]]\n"
    "                   [--redis HOST:PORT [--registry-ttl S] [--node-address HOST:PORT]\n"
    "                   [--node-ca FILE --node-cert FILE --node-key FILE]\n"
    "                   [--redis-password-file FILE] [--redis-user NAME]]\n"
    "                   [--metrics HOST:PORT] [--service | --once COMMAND [ARGS...]]\n"
    "       robot-cloud --generate-certs DIR\n"
    "\n"
    "Listens for robots' reverse tunnels over TLS (default 127.0.0.1:8443) and runs\n"
    "commands through them, one per line from standard input, or the one given\n"
    "after --once.\n"
    "A command that needs a robot waits up to --wait seconds (default 30) for one.\n"
    "--robot-ca makes robots prove who they are: the robots' port takes only\n"
    "clients with a certificate from that CA, and a robot's key is its\n"
    "certificate's subject common name. Without it robots are not\n"
    "authenticated (any client may say it is any robot), which the tool allows\n"
    "only when --listen is on loopback, or with --allow-unauthenticated-robots.\n"
    "--timeout bounds each call through a tunnel (default 10 s).\n"
    "--max-robots bounds the tunnels held at once (default: the file descriptor\n"
    "limit less those open at start and a reserve of a sixteenth of it, at least\n"
    "32); robots past it, or arriving while fewer than half the reserve of\n"
    "descriptors are free, are refused with RESOURCE_EXHAUSTED.\n"
    "--generate-certs writes a throwaway CA (ca.pem), a server certificate for\n"
    "localhost, 127.0.0.1 and ::1 (server.pem, server.key) and a robot's client\n"
    "certificate (robot.pem, robot.key, named demo-robot) into DIR and exits; robots\n"
    "must trust DIR/ca.pem, which also serves as --robot-ca.\n"
    "--expose serves a gRPC port (HOST defaults to 127.0.0.1) that forwards any call,\n"
    "unary or streaming, to the robot named by the request metadata \"robot\" (#N,\n"
    "hostname or robotname; optional with one robot connected). Plaintext on loopback\n"
    "only; with --expose-cert and --expose-key it serves TLS on any address. The tool\n"
    "then keeps serving after standard input ends, until SIGINT or SIGTERM.\n"
    "--max-calls (default 4096) and --max-client-calls (default 256) bound the calls\n"
    "it carries at once, in all and from one client address; calls past them are\n"
    "refused with RESOURCE_EXHAUSTED. --access-log logs a line for each call.\n"
    "Callers are authenticated by a client certificate from --expose-client-ca (its\n"
    "common name is their identity) and/or \"authorization: Bearer TOKEN\" with a\n"
    "token of --expose-tokens (lines \"TOKEN IDENTITY\"), and authorised by\n"
    "--expose-policy (lines \"allow IDENTITY ROBOTS METHODS\" and \"directory\n"
    "IDENTITY\", globs); refused calls get UNAUTHENTICATED or PERMISSION_DENIED.\n"
    "Without either, the gateway serves every caller, on loopback only unless\n"
    "--expose-unauthenticated.\n"
    "The same port answers robot_tunnel.RobotService (GetRobotsStatus,\n"
    "GetRobotsServices, ListRobots): the robots' directory.\n"
    "--redis makes the tool one node of several: it writes which robots it holds\n"
    "into that Redis (entries live --registry-ttl seconds, default 15, refreshed\n"
    "while the tunnels live) under its --node-address (default: the --expose\n"
    "address), forwards calls and directory queries for robots on other nodes to\n"
    "theirs, and answers the directory for the whole fleet. Other nodes are called\n"
    "in plaintext on loopback, or, when this node serves TLS, over mutual TLS: the\n"
    "node presents --node-cert/--node-key and trusts only nodes certified by\n"
    "--node-ca (all three needed then). Redis's password is read from\n"
    "--redis-password-file (else the REDISCLI_AUTH environment variable), with\n"
    "--redis-user for an ACL user.\n"
    "--metrics serves the node's metrics in Prometheus's text format on\n"
    "http://HOST:PORT/metrics (robots, tunnels, calls by method and code, latency,\n"
    "bytes, refusals by budget, registry errors, descriptors left).\n"
    "--service runs the node under systemd (robot-cloud.service): it serves until\n"
    "SIGTERM, reads no commands, takes a file flag's bare file name (server.pem)\n"
    "from systemd's credentials ($CREDENTIALS_DIRECTORY), and tells systemd when it\n"
    "is ready, how many robots it holds and, for the watchdog, that it makes progress.\n"
    "\n";

namespace {

// Accepts a whole, non-negative int and leaves `*seconds` untouched on failure. Despite the name
// it carries no unit: ports and counts are parsed with it as well.
bool ParseSeconds(const std::string& text, int* seconds) {
  try {
    std::size_t used = 0;
    int value = std::stoi(text, &used);
    // `std::stoi` stops at the first character that is not a digit, so `used` shows whether the
    // whole text was a number: "10s" gives 10 with `used` 2 against a size of 3, and is refused.
    if (used != text.size() || value < 0) return false;
    *seconds = value;
    return true;
  } catch (const std::exception&) {
    // `std::stoi` throws when there are no digits, as with an empty value, and when the number
    // does not fit an int; both become an ordinary parse failure.
    return false;
  }
}

// Splits "HOST:PORT" (the port a number from 1 to 65535); false otherwise.
bool SplitHostPort(const std::string& address, std::string* host, int* port) {
  // Searching from the right keeps colons inside the host: "[::1]:6379" splits into "[::1]",
  // brackets included, and 6379. A colon at position 0 would mean an empty host and is refused.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  // Parsed into a local so that `*host` and `*port` are written together, and only once the whole
  // address has passed.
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
  // A pointer to member, applied as `flags->*field`, lets one table serve any `Flags` object.
  std::string Flags::*field;
};
// Names are compared whole, so the order of rows does not matter and "--expose" cannot match
// "--expose-cert".
constexpr WordFlag kWordFlags[] = {
    {"--listen", &Flags::listen},
    {"--cert", &Flags::cert_file},
    {"--key", &Flags::key_file},
    {"--expose", &Flags::expose},
    {"--expose-cert", &Flags::expose_cert_file},
    {"--expose-key", &Flags::expose_key_file},
    {"--node-address", &Flags::node_address},
    {"--node-ca", &Flags::node_ca_file},
    {"--node-cert", &Flags::node_cert_file},
    {"--node-key", &Flags::node_key_file},
    {"--expose-client-ca", &Flags::expose_client_ca_file},
    {"--expose-tokens", &Flags::expose_tokens_file},
    {"--expose-policy", &Flags::expose_policy_file},
    {"--redis-password-file", &Flags::redis_password_file},
    {"--redis-user", &Flags::redis_user},
    {"--redis", &Flags::redis},
    {"--generate-certs", &Flags::generate_dir},
    {"--metrics", &Flags::metrics},
    {"--robot-ca", &Flags::robot_ca_file},
};

// The flags that take no value.
struct Switch {
  const char* name;
  // Finding the flag sets this to true; no argument sets it back to false.
  bool Flags::*field;
};
constexpr Switch kSwitches[] = {
    {"--allow-unauthenticated-robots", &Flags::allow_unauthenticated_robots},
    {"--access-log", &Flags::access_log},
    {"--expose-unauthenticated", &Flags::expose_unauthenticated},
    {"--service", &Flags::service},
};

// The flags that take whole numbers (of seconds, or counts), from
// `minimum` on.
struct SecondsFlag {
  const char* name;
  int Flags::*field;
  // The smallest value accepted, inclusive. Zero is also what leaves the " from N" part out of the
  // error message.
  int minimum;
  const char* unit;
};
constexpr SecondsFlag kSecondsFlags[] = {
    {"--timeout", &Flags::timeout_seconds, 0, "whole seconds"},
    {"--wait", &Flags::wait_seconds, 0, "whole seconds"},
    {"--registry-ttl", &Flags::registry_ttl_seconds, 1, "whole seconds"},
    {"--max-robots", &Flags::max_robots, 1, "a whole number"},
    {"--max-calls", &Flags::max_calls, 1, "a whole number"},
    {"--max-client-calls", &Flags::max_client_calls, 1, "a whole number"},
};

// The array's length is deduced from the table, so adding a row needs no other change. The result
// points into the table itself, or is null when no row has that name.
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
    // Everything after --once belongs to the command, even words that look like flags, so the
    // tool's own flags must come before it: "--wait 5 --once run --wait" sets the wait to 5 and
    // gives the command the words "run" and "--wait".
    if (arg == "--once") {
      flags->once = true;
      flags->once_words.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      if (flags->once_words.empty()) return "--once needs a command";
      return std::nullopt;
    }
    if (const Switch* on = Find(kSwitches, arg)) {
      flags->*on->field = true;
      continue;
    }
    // No name is in both tables, so at most one of these is non-null; past the next check exactly
    // one is, which lets the code below use `seconds` whenever `word` is null.
    const WordFlag* word = Find(kWordFlags, arg);
    const SecondsFlag* seconds = Find(kSecondsFlags, arg);
    if (word == nullptr && seconds == nullptr) return "unknown argument " + arg;
    if (i + 1 >= args.size()) return arg + " needs a value";
    // Advancing `i` here consumes the value, so the loop does not read it as a flag. It is taken
    // as it stands, even if it begins with dashes. A flag given twice keeps its last value.
    const std::string& value = args[++i];
    if (word != nullptr) {
      flags->*word->field = value;
      // A bare port is on loopback.
      if (word->field == &Flags::expose && value.find(':') == std::string::npos) {
        flags->expose = "127.0.0.1:" + value;
      }
      continue;
    }
    // A reference to the field itself, so a number below the minimum is already stored when it is
    // refused; that does no harm because `ParseFlags` drops the whole `Flags` on an error.
    int& field = flags->*seconds->field;
    if (!ParseSeconds(value, &field) || field < seconds->minimum) {
      // For example "--max-robots 0" gives "--max-robots takes a whole number from 1, not 0", and
      // "--timeout 1.5" gives "--timeout takes whole seconds, not 1.5".
      return arg + " takes " + seconds->unit +
             (seconds->minimum > 0 ? " from " + std::to_string(seconds->minimum) : "") + ", not " +
             value;
    }
  }
  return std::nullopt;
}

// The rules between flags; the first one broken.
std::optional<std::string> CheckCombination(Flags* flags) {
  // Comparing the two `empty()` results with != is true when exactly one of the pair is given.
  // From here on, testing the certificate alone stands for both.
  if (flags->expose_cert_file.empty() != flags->expose_key_file.empty() ||
      (!flags->expose_cert_file.empty() && flags->expose.empty())) {
    return "--expose-cert and --expose-key go together, with --expose";
  }
  if ((!flags->redis.empty() || !flags->node_address.empty() || !flags->node_ca_file.empty()) &&
      flags->expose.empty()) {
    return "--redis, --node-address and --node-ca need --expose";
  }
  const bool callers = !flags->expose_client_ca_file.empty() ||
                       !flags->expose_tokens_file.empty() || !flags->expose_policy_file.empty();
  if ((callers || flags->expose_unauthenticated) && flags->expose.empty()) {
    return "--expose-client-ca, --expose-tokens, --expose-policy and --expose-unauthenticated "
           "need --expose";
  }
  // A client certificate is presented during the TLS handshake, so a plaintext port could never
  // receive one.
  if (!flags->expose_client_ca_file.empty() && flags->expose_cert_file.empty()) {
    return "--expose-client-ca needs TLS: --expose-cert and --expose-key";
  }
  // A policy grants rights to identities, and those come only from a client certificate or a
  // token.
  if (!flags->expose_policy_file.empty() && flags->expose_client_ca_file.empty() &&
      flags->expose_tokens_file.empty()) {
    return "--expose-policy needs callers who say who they are: --expose-client-ca or "
           "--expose-tokens";
  }
  // The policy file need not be listed: the rule above has already tied it to a client CA or
  // tokens, which are refused here.
  if (flags->expose_unauthenticated &&
      (!flags->expose_client_ca_file.empty() || !flags->expose_tokens_file.empty())) {
    return "--expose-unauthenticated does not go with --expose-client-ca or --expose-tokens";
  }
  if (flags->node_cert_file.empty() != flags->node_key_file.empty()) {
    return "--node-cert and --node-key go together";
  }
  // Needing --redis also brings in --expose, through the earlier rule that --redis needs it.
  if (!flags->node_cert_file.empty() && flags->redis.empty()) {
    return "--node-cert and --node-key need --redis";
  }
  if (!flags->redis.empty() && !flags->expose_cert_file.empty() &&
      (flags->node_ca_file.empty() || flags->node_cert_file.empty())) {
    return "a node that serves TLS calls other nodes over mutual TLS: --node-ca, --node-cert and "
           "--node-key are needed with --redis";
  }
  // A client CA without a server certificate was refused above, so it is tokens that lead here,
  // which is why the message names only them.
  if (!flags->redis.empty() && flags->expose_cert_file.empty() &&
      (!flags->expose_client_ca_file.empty() || !flags->expose_tokens_file.empty())) {
    return "a node whose callers are authenticated takes other nodes' calls by their "
           "certificates: --redis with --expose-tokens needs --expose-cert and the node flags";
  }
  if ((!flags->redis_password_file.empty() || !flags->redis_user.empty()) && flags->redis.empty()) {
    return "--redis-password-file and --redis-user need --redis";
  }
  // Besides checking the form, this fills in `redis_host` and `redis_port`.
  if (!flags->redis.empty() &&
      !SplitHostPort(flags->redis, &flags->redis_host, &flags->redis_port)) {
    return "--redis takes HOST:PORT, not " + flags->redis;
  }
  // Since --redis requires --expose, this also keeps --once from being combined with --redis.
  if (flags->once && !flags->expose.empty()) {
    return "--expose serves until stopped; it does not go with --once";
  }
  if (flags->once && flags->service) {
    return "--service serves until stopped; it does not go with --once";
  }
  // --generate-certs lifts this need and the loopback rule at the end, but the other rules still
  // apply to it.
  if (flags->generate_dir.empty() && (flags->cert_file.empty() || flags->key_file.empty())) {
    return "--cert and --key are needed (or --generate-certs DIR)";
  }
  if (!flags->robot_ca_file.empty() && flags->allow_unauthenticated_robots) {
    return "--robot-ca and --allow-unauthenticated-robots contradict each other";
  }
  // Without a robots' CA any client may say it is any robot and take its
  // calls: only the machine's own users can, on loopback.
  if (flags->generate_dir.empty() && flags->robot_ca_file.empty() &&
      !flags->allow_unauthenticated_robots && !IsLoopbackAddress(flags->listen)) {
    return "--listen " + flags->listen +
           " is not on loopback: give --robot-ca FILE, so that robots prove who they are with "
           "a client certificate from that CA, or --allow-unauthenticated-robots, to let any "
           "client that reaches the port connect as any robot";
  }
  return std::nullopt;
}

}  // namespace

// `args` must not include the program's name, which would be refused as an unknown argument.
// `*error` is written only when the result is empty.
std::optional<Flags> ParseFlags(const std::vector<std::string>& args, std::string* error) {
  Flags flags;
  // Help is recognised only as the first argument, and returns before any check so that it works
  // without --cert and --key. The caller must look at `help` first, as nothing else has been
  // filled in or checked.
  if (!args.empty() && (args.front() == "--help" || args.front() == "-h")) {
    flags.help = true;
    return flags;
  }
  auto problem = ReadArguments(args, &flags);
  // Skipped after a reading error, when later arguments have not been read and a rule could
  // wrongly report one of them as missing.
  if (!problem) problem = CheckCombination(&flags);
  if (problem) {
    *error = std::move(*problem);
    return std::nullopt;
  }
  return flags;
}

}  // namespace robotagent::robotcloud
