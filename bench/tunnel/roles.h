// tunnel_bench's roles, one file each (role_*.cpp, dispatched by main.cpp),
// and the few pieces more than one of them uses (roles.cpp).
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/common/children.h"
#include "bench/common/flags.h"
#include "bench/tunnel/ping_client.h"
#include "bench/tunnel/workload.h"
#include "tests/support/temp_dir.h"

namespace robotagent::bench {

int RunAll(const Flags& flags);               // all: both subjects, phase by phase
int RunPaced(const Flags& flags);             // paced: one load client of "all" or "gateway"
int RunLoad(const Flags& flags);              // load: one load client on its own
int RunDirectServer(const Flags& flags);      // direct-server
int RunOpenCalls(const Flags& flags);         // open-calls
int RunMixed(const Flags& flags);             // mixed
int RunCloudCost(const Flags& flags);         // cloud-cost
int RunGateway(const Flags& flags);           // gateway: through robot-cloud's gateway
int RunSoakGatewayCalls(const Flags& flags);  // soak-gw-calls
int RunSoakRobotChurn(const Flags& flags);    // soak-robot-churn

// The command line's description (main.cpp), printed after a malformed one.
extern const char kUsage[];

// The workload options (see the usage), taken by all, gateway, paced and load.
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

// The CMake build type this program was built in ("none" when none was
// given); the figures mean something in a Release build only.
extern const char kBuildType[];

// A warning line on standard error unless this is a Release build.
void WarnUnlessRelease();

// A new private folder for a run, with a throwaway CA and a certificate for
// localhost, 127.0.0.1 and ::1 in it (ca.pem, server.pem, server.key);
// nullptr after an error line.
std::unique_ptr<testsupport::TempDir> NewRunDir();

// The direct server (this program in its direct-server role) with the
// certificate in `dir`, listening on 127.0.0.1, and its port.
struct DirectServerProcess {
  std::unique_ptr<ChildProcess> child;
  int port = 0;
};
// nullopt after an error line.
std::optional<DirectServerProcess> StartDirectServerProcess(const testsupport::TempDir& dir);

// "[MODE] PHASE" on standard error.
void PrintProgress(const std::string& mode, const std::string& phase);

// A client of the gRPC server at `target` (the direct server, or
// robot-cloud's gateway), once its TLS connection is up, whose every call
// carries `metadata`; nullptr and an error line when it does not come up.
std::unique_ptr<PingClient> ConnectDirect(const std::string& target, const std::string& ca_pem,
                                          const CallMetadata& metadata = {});

// The workload's figures for one load client (`subject`), each phase
// started through `progress`, once the serving process (and the relay,
// when there is one) has settled after the handshake: its idle memory is
// read first. nullopt and `error` when a call fails or an echo differs.
std::optional<ModeFigures> MeasureOne(const Subject& subject, const WorkloadOptions& options,
                                      const Progress& progress, std::string* error);

// The process id option `name` (server-pid, relay-pid): 0 when absent;
// nullopt and an error line when it is not a process id.
std::optional<pid_t> ProcessIdFlag(const Flags& flags, const std::string& name);

}  // namespace robotagent::bench
