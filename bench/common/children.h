// The benchmarks' child processes, started with the shared launcher
// (tests/support/child_process.h) the way a benchmark wants them: each
// inherits this process's environment and ends with the benchmark (it is
// killed when the thread that started it ends: start it from the thread
// that lives longest), so no serving process outlives a run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace robotagent::bench {

using testsupport::ChildProcess;

// This program (/proc/self/exe) in another role, with `args`: its standard
// output collected for ReadLine, its standard error this process's own.
// nullptr and `error` when it could not be started.
std::unique_ptr<ChildProcess> StartSelf(const std::vector<std::string>& args, std::string* error);

// `program` with `args`, its standard output and error appended to
// `output_file`. nullptr and `error` when it could not be started.
std::unique_ptr<ChildProcess> StartLogged(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::string& output_file, std::string* error);

}  // namespace robotagent::bench
