// The command lines of the benchmarks: a role first, then "--name value"
// options, each role with its own set of names. Errors are printed here, as
// one line on standard error that starts with the program's name; callers
// then print their usage and exit with status 2.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace robotagent::bench {

// The options given to one role.
class Flags {
 public:
  // Parses argv[first..] as "--name value" pairs, each name one of `known`.
  // nullopt and an error line on an unknown name or a missing value.
  static std::optional<Flags> Parse(const std::string& program, int argc, char** argv, int first,
                                    const std::set<std::string>& known);

  const std::string& program() const { return program_; }
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  // The value given, or `fallback`.
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  // The value given; an error line and nullopt when the option is missing.
  std::optional<std::string> Required(const std::string& name) const;
  // The contents of the file the option names; an error line and nullopt
  // when the option is missing or the file cannot be read.
  std::optional<std::string> RequiredFile(const std::string& name) const;

 private:
  explicit Flags(std::string program) : program_(std::move(program)) {}

  std::string program_;
  std::map<std::string, std::string> values_;
};

// A whole number of at least `min`, or nullopt.
std::optional<long> ParseWhole(const std::string& text, long min);

// A positive number of seconds up to an hour, or nullopt.
std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text);

// "a,b,c" as whole numbers of at least `min`; "none" as none; nullopt when
// an item is not one.
std::optional<std::vector<long>> ParseWholeList(const std::string& text, long min);

// One role of a benchmark: the option names it takes and what runs it.
struct Role {
  std::set<std::string> flags;
  int (*run)(const Flags& flags);
};

// Runs the role argv[1] names with its options, or `default_role` when no
// role is given (argv[1] missing or an option); prints `usage` and returns 2
// for an unknown role or malformed options. The role's exit status
// otherwise.
int RunRole(const std::string& program, const char* usage, const std::map<std::string, Role>& roles,
            const std::string& default_role, int argc, char** argv);

}  // namespace robotagent::bench
