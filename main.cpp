// robot-agent: keeps a reverse tunnel open to the cloud and serves the
// cloud's calls through it. Start-up loads and prints the configuration;
// then connection cycles run one after another for ever.
#include <cctype>
#include <iostream>
#include <string>

#include "conf/config.h"
#include "conf/flags.h"
#include "connection_cycle.h"
#include "journal/journal.h"
#include "log/log.h"

namespace robotagent {
namespace {

using grpctunnel::Error;

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

int Main(int argc, char** argv) {
  config::CommandLine cmdline;
  if (auto exit_status = config::ParseCommandLine(argc, argv, cmdline, std::cerr))
    return *exit_status;
  config::SetConfig(cmdline.configPath);

  journal::GetLogger().SetLevel(EqualsIgnoringCase(config::Cfg.Server->RunMode, "debug")
                                    ? journal::Level::Debug
                                    : journal::Level::Info);
  for (;;) {
    if (Error err = TunnelServer(config::Cfg)) log::Errorln("TunnelServer error: ", err);
  }
}

}  // namespace
}  // namespace robotagent

int main(int argc, char** argv) { return robotagent::Main(argc, argv); }
