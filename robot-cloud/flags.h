// robot-cloud's command line: the flags, their defaults, and the rules
// between them. Parsing only: nothing is read, bound or started here.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace robotagent::robotcloud {

struct Flags {
  // --help or -h as the first argument: print the usage and stop.
  bool help = false;
  std::string listen = "127.0.0.1:8443";
  std::string cert_file;
  std::string key_file;
  std::string generate_dir;
  // The CA whose client certificates robots must present; empty: robots
  // present none, which only a loopback --listen or the switch below allows.
  std::string robot_ca_file;
  bool allow_unauthenticated_robots = false;
  std::string expose;  // HOST:PORT; empty: no exposed server
  std::string expose_cert_file;
  std::string expose_key_file;
  // Who may call the gateway (callers.h); none of them: an open gateway,
  // which needs --expose-unauthenticated off loopback.
  std::string expose_client_ca_file;
  std::string expose_tokens_file;
  std::string expose_policy_file;
  bool expose_unauthenticated = false;
  std::string node_address;  // HOST:PORT; empty: the --expose address
  // The node CA and this node's certificate for links between nodes.
  std::string node_ca_file;
  std::string node_cert_file;
  std::string node_key_file;
  // Redis's AUTH: the file that holds the password, and the ACL user.
  std::string redis_password_file;
  std::string redis_user;
  std::string redis;  // HOST:PORT as given; empty: no registry
  std::string redis_host;
  int redis_port = 0;
  int registry_ttl_seconds = 15;
  int timeout_seconds = 10;
  int wait_seconds = 30;
  std::string metrics;  // HOST:PORT of /metrics; empty: none
  // Tunnels held at once; 0: derived from the descriptor limit (admission.h).
  int max_robots = 0;
  // Gateway calls in flight at once, in all and per client (call_budget.h).
  int max_calls = 4096;
  int max_client_calls = 256;
  // One line per gateway call on standard error.
  bool access_log = false;
  // --service: run as a systemd service (service.h): serve until stopped,
  // read no commands, take bare file names from systemd's credentials.
  bool service = false;
  bool once = false;
  std::vector<std::string> once_words;
};

// The text --help prints before the commands' help; also printed after a
// bad command line.
extern const char kUsage[];

// The flags of a command line (the arguments after the program's name).
// nullopt and one line of `error` (without the program's name) for a bad
// command line.
std::optional<Flags> ParseFlags(const std::vector<std::string>& args, std::string* error);

}  // namespace robotagent::robotcloud
