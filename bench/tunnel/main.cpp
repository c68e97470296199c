// tunnel_bench: the ping job measured in one run on one machine, over TLS
// on loopback: straight to a gRPC server (the physical limit), and through
// the reverse tunnel of the real robot-agent binary, driven by the cloud
// library ("all") or by the real robot-cloud's gateway ("gateway"). See
// bench/README.md. This file holds the command line; each role is in a file
// of its own (roles.h).
#include <map>
#include <string>

#include "bench/common/flags.h"
#include "bench/tunnel/roles.h"

namespace robotagent::bench {

// Handed to RunRole together with the role table in Main. The text is kept by hand, so a role,
// flag or default changed elsewhere has to be changed here too. The raw string ends at the first
// closing parenthesis directly followed by a double quote; the text may hold either one but not
// that pair, unless the literal is given a delimiter. The default payloads feed two headline lines
// of PrintGatewayFigureLines: 1048576 is the 1 MiB of gw_bulk1m and 16777216 the 16 MiB of
// gw_bulk16m, so a LIST without them drops those lines.
const char kUsage[] = R"(usage:
  tunnel_bench [all] [--agent PATH] [WORKLOAD OPTIONS]
      runs every figure against a direct gRPC server and through the real
      robot-agent, both child processes, one after the other in each phase;
      each load client (the direct client, the cloud's end) runs in a
      process of its own, so neither shares gRPC's polling threads with the
      other; prints them side by side, then one "figure<TAB>NAME<TAB>VALUE"
      line per headline figure. Needs
      root: the agent runs under `unshare -m` with the benchmark's throwaway
      CA bind-mounted over /etc/ssl/certs/ca-certificates.crt. --agent names
      the robot-agent to run (default: robot-agent of this build tree).
  tunnel_bench open-calls [--agent PATH] [--counts LIST] [--kind unary|stream]
      what calls left open cost the real robot-agent: for each count N (default
      100,1000,10000), opens N calls through one tunnel (unary Pings that never
      send their request, or reflection streams that stay open), reads the
      agent's threads and private memory, cancels them all and reads its
      private memory again 3 s later. Calls past the agent's limits are
      refused with RESOURCE_EXHAUSTED and counted. Needs root, like "all".
  tunnel_bench mixed [--agent PATH] [--calls N] [--max-bytes B] [--in-flight K]
      a mixed load through the real robot-agent: N Pings (default 3000) with
      distinct payloads of 0 to B bytes (default 2 MiB), K in flight (default
      64), every echo checked; prints the agent's peak and idle memory.
  tunnel_bench cloud-cost [--agent PATH] [--in-flight K] [--rate R] [--seconds S]
      what the cloud's end costs per call against the real robot-agent: K
      Pings of 16 bytes in flight (default 64) through one tunnel for S
      seconds (default 5) after one of warm-up, each started by the close of
      the one before it on the cloud peer's I/O thread, so that no thread
      waits per call; with R above 0, at most R calls start per second
      (default 0: no limit, where both ends run flat out and share the
      machine). Prints the CPU and context switches per call of this
      process (the cloud's end) and of the agent, then
      "figure<TAB>cloud_cpu_per_call<TAB>RATIO" (cloud's end / agent).
  tunnel_bench gateway [--agent PATH] [--robot-cloud PATH] [WORKLOAD OPTIONS]
      the product's path against the direct server, phase by phase like
      "all": a gRPC client calls the real robot-cloud's gateway (--expose,
      TLS) with the request metadata "robot" naming the robot, and the node
      passes each call through the real robot-agent's tunnel. Prints both
      runs, the node's and the agent's CPU and context switches per call,
      the node's memory, then "figure<TAB>gw_*<TAB>VALUE" lines. Needs root,
      like "all". --robot-cloud names the robot-cloud to run (default: the
      one of this build tree).
  tunnel_bench soak-gw-calls [--agent PATH] [--robot-cloud PATH] [--calls N]
                             [--in-flight K] [--settle-seconds S]
      N Pings of a few bytes (default 100000), K in flight (default 16),
      through robot-cloud's gateway to the real robot-agent, every echo
      checked; prints robot-cloud's private memory idle before, at its
      highest, and idle after (each idle reading S seconds after the last
      call, default 5), then "figure<TAB>soak_gw_calls_priv_mib<TAB>MIB"
      (after minus idle). Needs root.
  tunnel_bench soak-robot-churn [--agent PATH] [--robot-cloud PATH] [--robots N]
                                [--settle-seconds S]
      the real robot-agent connects to robot-cloud and is stopped again, N
      times (default 1000), each time until the node's directory holds it
      with its services read, then until it holds none; prints robot-cloud's
      private memory idle, at its highest and after, then
      "figure<TAB>soak_robot_churn_priv_mib<TAB>MIB". Needs root.
  tunnel_bench paced --mode direct --target ADDR --ca FILE --server-pid PID [WORKLOAD OPTIONS]
  tunnel_bench paced --mode agent [--agent PATH] [WORKLOAD OPTIONS]
  tunnel_bench paced --mode gateway --target ADDR --ca FILE --server-pid PID
                     --relay-pid PID --robot KEY [WORKLOAD OPTIONS]
      one load client of "all" or "gateway" (run by them): each phase starts
      on SIGUSR1 after a "phase NAME" line; the figures follow on one
      "figures" line. In gateway mode it calls robot-cloud's gateway at ADDR
      with the request metadata robot=KEY; the serving process is the
      robot-agent, the relay robot-cloud
  tunnel_bench direct-server --listen ADDR --cert FILE --key FILE
      the direct gRPC server only; prints "port N" once listening
  tunnel_bench load --mode direct --target ADDR --ca FILE [--server-pid PID] [WORKLOAD OPTIONS]
  tunnel_bench load --mode tunnel --listen ADDR --cert FILE --key FILE
                    [--server-pid PID] [--wait-seconds S] [WORKLOAD OPTIONS]
      the load client only (in tunnel mode it is the cloud's end, prints
      "port N" once listening and waits for a robot-agent whose [tunnel] Host
      is localhost:N); --server-pid names the serving process whose CPU,
      memory and threads are read
WORKLOAD OPTIONS (all, gateway, paced, load):
  --duration S        measured seconds per calls/s figure (default 3)
  --latency-calls N   calls timed one at a time (default 5000)
  --bulk-seconds S    minimum seconds per MB/s figure (default 2)
  --in-flight LIST    calls in flight of each calls/s figure (default 1,16,64;
                      the "under load" figures are read at 64)
  --bulk-bytes LIST   payload sizes of the MB/s figures (default 1048576,16777216;
                      "none" for none)
  --request-chunk B   tunnel only: cut requests into frames of B bytes
                      (default 0: one frame per request)
  --cloud-calls blocking|driven
                      tunnel only: how the cloud's end makes the latency
                      and calls/s phases' calls: "blocking" (default), a
                      caller thread per call in flight waits in UnaryCall,
                      like the direct client's blocking stub; "driven", each
                      call's close starts the next on the cloud peer's I/O
                      thread, as robot-cloud forwards calls
The exit status is 0 when every call succeeded and every echo matched, 1
when a run failed, 2 on a usage error.
)";

namespace {

// Builds the table of roles and leaves the choice to RunRole, whose result becomes the exit
// status. The table is a local, so kWorkloadFlags is read only once main is running; at namespace
// scope the table might be built before a list that another source file defines. One run can pass
// through here in several processes: RunPacedLoads gives StartSelf "paced" as the first argument,
// followed by that load's own flags, and such a child then picks its role from the same table.
int Main(int argc, char** argv) {
  // Joins a role's own flag names with the shared ones behind WORKLOAD OPTIONS, so a new workload
  // flag needs one entry in kWorkloadFlags instead of one in each of the four roles that call
  // this. The set is taken by value: the braces at the call build a temporary, which is extended
  // and handed back. with_workload({"agent"}) yields agent plus the shared names, and a name found
  // in both is held once.
  auto with_workload = [](std::set<std::string> names) {
    names.insert(kWorkloadFlags.begin(), kWorkloadFlags.end());
    return names;
  };
  // Maps a role name to its flag names, without the leading dashes, and to the function that runs
  // it. The sets are per role, not per mode: load lists target and ca for direct mode beside
  // listen, cert, key and wait-seconds for tunnel mode, so the table alone cannot tell that a flag
  // belongs to the other mode. The in-flight of mixed, cloud-cost and soak-gw-calls is a single
  // number K, while the workload flag of that name takes a LIST, so with_workload would not fit
  // them. Renaming paced also means changing RunPacedLoads, which spells the name out.
  const std::map<std::string, Role> roles = {
      {"all", {with_workload({"agent"}), &RunAll}},
      {"direct-server", {{"listen", "cert", "key"}, &RunDirectServer}},
      {"open-calls", {{"agent", "counts", "kind"}, &RunOpenCalls}},
      {"mixed", {{"agent", "calls", "max-bytes", "in-flight"}, &RunMixed}},
      {"cloud-cost", {{"agent", "in-flight", "rate", "seconds"}, &RunCloudCost}},
      {"gateway", {with_workload({"agent", "robot-cloud"}), &RunGateway}},
      {"soak-gw-calls",
       {{"agent", "robot-cloud", "calls", "in-flight", "settle-seconds"}, &RunSoakGatewayCalls}},
      {"soak-robot-churn",
       {{"agent", "robot-cloud", "robots", "settle-seconds"}, &RunSoakRobotChurn}},
      {"load",
       {with_workload(
            {"mode", "target", "ca", "listen", "cert", "key", "server-pid", "wait-seconds"}),
        &RunLoad}},
      {"paced",
       {with_workload({"mode", "target", "ca", "server-pid", "relay-pid", "robot", "agent"}),
        &RunPaced}},
  };
  // Without a role (or with only options) it is "all".
  return RunRole("tunnel_bench", kUsage, roles, "all", argc, argv);
}

}  // namespace
}  // namespace robotagent::bench

// Has to stand outside the namespaces to be the program's entry point. Main is in an unnamed
// namespace inside robotagent::bench, whose members the enclosing namespace exposes within this
// source file, so the qualified call finds it. The value returned is the exit status that the
// usage text lists as 0, 1 or 2.
int main(int argc, char** argv) { return robotagent::bench::Main(argc, argv); }
