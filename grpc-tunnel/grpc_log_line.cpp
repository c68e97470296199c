/*
 * Builds one log line from gRPC's arguments and a separately passed message, without reading
 * args.message.
 */
#include "grpc-tunnel/grpc_log_line.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace robotagent::grpctunnel {

std::string GrpcLogLine(const gpr_log_func_args& args, std::string_view message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char time[32];
  std::strftime(time, sizeof time, "%m%d %H:%M:%S", &local);
  // Only what follows the last slash is kept; a null file prints as an empty name.
  const char* file = args.file == nullptr ? "" : args.file;
  if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  char prefix[256];
  std::snprintf(prefix, sizeof prefix, "%s%s.%09ld %7ld %s:%d]",
                gpr_log_severity_string(args.severity), time, static_cast<long>(now.tv_nsec),
                static_cast<long>(syscall(SYS_gettid)), file, args.line);
  std::string line = prefix;
  // Short prefixes are padded so messages line up: the header's example prefix has 57 characters,
  // gets three spaces and then the separator. Longer prefixes are not cut here.
  if (line.size() < 60) line.resize(60, ' ');
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

}  // namespace robotagent::grpctunnel
