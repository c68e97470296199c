// tunnel_bench's roles, one file each (role_*.cpp, dispatched by main.cpp),
// and the few pieces more than one of them uses (roles.cpp).
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/common/flags.h"
#include "bench/tunnel/ping_client.h"
#include "bench/tunnel/workload.h"

namespace robotagent::bench {

int RunAll(const Flags& flags);           // all: both subjects, phase by phase
int RunPaced(const Flags& flags);         // paced: one load client of "all"
int RunLoad(const Flags& flags);          // load: one load client on its own
int RunDirectServer(const Flags& flags);  // direct-server
int RunOpenCalls(const Flags& flags);     // open-calls
int RunMixed(const Flags& flags);         // mixed
int RunCloudCost(const Flags& flags);     // cloud-cost

// The command line's description (main.cpp), printed after a malformed one.
extern const char kUsage[];

// The workload options (see the usage), taken by all, paced and load.
extern const std::set<std::string> kWorkloadFlags;

// The workload options given; nullopt and an error line when one is
// malformed. The tunnel-only ones go to `tunnel_load`.
std::optional<WorkloadOptions> ParseWorkload(const Flags& flags, TunnelLoad* tunnel_load);

// The workload options given, as arguments for a child that runs the
// workload.
std::vector<std::string> WorkloadArgs(const Flags& flags);

// The load clients and the direct server keep what large messages freed for
// the next call, as robot-agent does (main.cpp): glibc otherwise maps every
// block over 128 KiB afresh and unmaps it when freed, and on this kind of
// machine filling fresh pages costs more than the copy itself. Every process
// of the run gets the same settings, so the large echoes compare the code,
// not the allocator's defaults.
void KeepFreedMemory();

// "[MODE] PHASE" on standard error.
void PrintProgress(const std::string& mode, const std::string& phase);

// A client of the direct server at `target`, once its TLS connection is
// up; nullptr and an error line when it does not come up.
std::unique_ptr<PingClient> ConnectDirect(const std::string& target, const std::string& ca_pem);

// The workload's figures for one load client, each phase started through
// `progress`, once the serving process (`server_pid`, 0 when unknown) has
// settled after the handshake: its idle memory is read first. nullopt and
// `error` when a call fails or an echo differs.
std::optional<ModeFigures> MeasureOne(const std::string& mode, PingClient& client, pid_t server_pid,
                                      const WorkloadOptions& options, const Progress& progress,
                                      std::string* error);

// The --server-pid option: 0 when absent; nullopt and an error line when
// it is not a process id.
std::optional<pid_t> ServerPid(const Flags& flags);

}  // namespace robotagent::bench
