// gRPC's own layout of a log line, for a process that routes gRPC's log
// through a function of its own (gpr_set_log_function) and still writes
// gRPC's lines as gRPC would, e.g.
//   "E1215 22:59:47.573661232    8980 tcp_server_posix.cc:205] Failed accept4: ..."
#pragma once

#include <grpc/support/log.h>

#include <string>
#include <string_view>

namespace robotagent::grpctunnel {

// The line for `args`, with `message` in place of args.message (a caller
// may mask it first), ending in a line break. Any thread; never blocks.
std::string GrpcLogLine(const gpr_log_func_args& args, std::string_view message);

}  // namespace robotagent::grpctunnel
