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
  std::string expose;  // HOST:PORT; empty: no exposed server
  std::string expose_cert_file;
  std::string expose_key_file;
  std::string node_address;  // HOST:PORT; empty: the --expose address
  std::string node_ca_file;
  std::string redis;  // HOST:PORT as given; empty: no registry
  std::string redis_host;
  int redis_port = 0;
  int registry_ttl_seconds = 15;
  int timeout_seconds = 10;
  int wait_seconds = 30;
  std::string metrics;  // HOST:PORT of /metrics; empty: none
  // Tunnels held at once; 0: derived from the descriptor limit (admission.h).
  int max_robots = 0;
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
