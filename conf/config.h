// The process-wide configuration record and its loading from the INI file
// named on the command line.
//
// Cfg is written only during start-up, by SetConfig on the main thread, and
// is read-only afterwards; it needs no lock.
#pragma once

#include <memory>
#include <string>

namespace robotagent::config {

// Section "server".
struct ServerConf {
  std::string RunMode;  // "debug" in any letter case selects debug logging
  std::string Address;  // shown in the start-up dump only
};

// Section "tunnel".
struct TunnelConf {
  std::string Host;  // dial target of the cloud's tunnel endpoint, host:port
};

// Section "api_server".
struct ApiServerConf {
  std::string Host;  // shown in the start-up dump only
};

// Section "ota_server".
struct OTAServerConf {
  std::string Host;  // shown in the start-up dump only
};

struct Config {
  std::string filePath;  // the configuration file that was loaded
  std::shared_ptr<ServerConf> Server;
  std::shared_ptr<TunnelConf> Tunnel;
  std::shared_ptr<ApiServerConf> ApiServer;
  std::shared_ptr<OTAServerConf> OTAServer;
};

// The configuration of this process. Its four section records exist, empty,
// from static initialisation on.
extern Config Cfg;

// Loads the INI file at `path` into Cfg and prints Cfg on standard output:
// stores the path, logs "Use config file <path>", reads the file, sets the
// defaults (RunMode "release", Address "127.0.0.1:8001"), then copies every
// present, non-empty key of sections "server", "tunnel", "api_server" and
// "ota_server" onto the field of the same name. A file that cannot be read
// or parsed is fatal: the error is logged with code 101300007 and the process
// exits with status 1. Call once, during start-up.
void SetConfig(const std::string& path);

}  // namespace robotagent::config
