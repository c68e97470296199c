/*
 * Walks argv once from left to right, splitting each option into a name and an optional joined
 * value before acting on the name. Help and errors return at once with an exit status, so options
 * after them are not looked at.
 */
#include "conf/flags.h"

#include <string_view>

#include "conf/go_quote.h"

namespace robotagent::config {
namespace {

constexpr int kExitHelp = 0;
constexpr int kExitUsageError = 2;

void PrintUsage(std::string_view program, std::ostream& err) {
  // The default comes from a fresh CommandLine, so the text follows the initialiser in the struct.
  err << "Usage of " << program << ":\n"
      << "  -c file\n"
      << "    \tset configuration file (default " << GoQuote(CommandLine().configPath) << ")\n";
}

}  // namespace

std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& out, std::ostream& err) {
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const auto fail = [&](const std::string& message) {
    err << message << "\n";
    PrintUsage(program, err);
    err.flush();
    return kExitUsageError;
  };

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }

    std::optional<std::string_view> value;
    // Only the first '=' splits: "c=/etc/a=b" gives the name "c" and the value "/etc/a=b".
    if (const size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    if (name != "c") {
      if (name == "h" || name == "help") {
        PrintUsage(program, err);
        err.flush();
        return kExitHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // An empty joined value, as in "-c=", counts as given; only a missing one consumes the next
    // argument, even if that starts with a dash.
    if (!value) {
      if (i + 1 >= argc) return fail("flag needs an argument: -" + std::string(name));
      value = argv[++i] != nullptr ? argv[i] : "";
    }
    // Written immediately, so a later repeat overrides it and a later error leaves it set.
    out.configPath = std::string(*value);
  }
  return std::nullopt;
}

}  // namespace robotagent::config
