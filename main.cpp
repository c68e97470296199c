// robot-agent: keeps a reverse tunnel open to the cloud and serves the
// cloud's calls through it.
#include <cstdlib>
#include <iostream>
#include <string>

#include "conf/config.h"
#include "conf/flags.h"
#include "journal/journal.h"
#include "log/log.h"

namespace robotagent {
namespace {

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace
}  // namespace robotagent

int main(int argc, char** argv) {
  using namespace robotagent;
  config::CommandLine cmdline;
  if (auto exit_status = config::ParseCommandLine(argc, argv, cmdline, std::cerr)) {
    return *exit_status;
  }
  config::SetConfig(cmdline.configPath);

  journal::GetLogger().SetLevel(EqualsIgnoringCase(config::Cfg.Server->RunMode, "debug")
                                    ? journal::Level::Debug
                                    : journal::Level::Info);
  // The connection cycle arrives with the tunnel.
  for (;;) pause();
}
