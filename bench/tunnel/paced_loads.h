// The load clients of a run that compares ways of serving the pings (all,
// gateway): each client is this program in its paced role, in a process of
// its own, and runs one phase of the workload when told, so that the phases
// of all clients alternate and a change in the machine's other load falls
// on each alike.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bench/common/children.h"
#include "bench/tunnel/workload.h"

namespace robotagent::bench {

// One load client: the name of its progress lines and the arguments of its
// paced role.
struct PacedLoad {
  std::string name;
  std::vector<std::string> args;
};

// Starts every load client, lets each run a phase in turn until all have
// handed over their figures, and returns them in the order of `loads`;
// nullopt after an error line when a client does not start, fails or hands
// over unreadable figures. Whatever else a client prints on its standard
// output is passed on. Call from the thread that lives longest: the clients
// end with it.
std::optional<std::vector<ModeFigures>> RunPacedLoads(const std::vector<PacedLoad>& loads);

// Reads the "port N" line a child prints once it listens; nullopt when it
// prints something else or nothing within 20 s.
std::optional<int> ReadPort(ChildProcess& child);

}  // namespace robotagent::bench
