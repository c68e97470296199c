// The agent's command line, read the way Go's standard flag package reads it:
//   -c file, -c=file, --c file, --c=file   configuration file path
//   -h, -help, --h, --help                 usage text, exit status 0
// Parsing stops at the first argument that is not an option, or after "--";
// the arguments after that are ignored.
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace robotagent::config {

struct CommandLine {
  std::string configPath = "./conf/conf";
};

// Fills `out` from argv. Returns std::nullopt when the program should go on,
// or the status to exit with, after writing to `err`: 0 after the usage text
// asked for by -h/-help, 2 after an error line and the usage text.
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& out, std::ostream& err);

}  // namespace robotagent::config
