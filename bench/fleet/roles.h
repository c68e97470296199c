// fleet_sim's roles, one file each (role_*.cpp, dispatched by main.cpp).
#pragma once

#include <optional>
#include <string>

#include "bench/common/flags.h"

namespace robotagent::bench {

int RunDriver(const Flags& flags);     // run: the driver, which starts the others
int RunRobots(const Flags& flags);     // robots: a thousand simulated robots or so
int RunBareCloud(const Flags& flags);  // bare-cloud: the baseline cloud

// The command line's description (main.cpp), printed after a malformed one.
extern const char kUsage[];

// The whole number given for `name`, or `fallback` when the option is
// absent; nullopt and an error line when its value is not a whole number.
std::optional<long> NumberFlag(const Flags& flags, const std::string& name, long fallback);

}  // namespace robotagent::bench
