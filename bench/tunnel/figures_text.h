// A ModeFigures as one line of text and back, so that a load client running
// in a process of its own can hand its figures to the benchmark.
#pragma once

#include <optional>
#include <string>

#include "bench/tunnel/workload.h"

namespace robotagent::bench {

// Numbers separated by spaces, in a fixed order; doubles keep every bit.
std::string EncodeFigures(const ModeFigures& figures);

// nullopt when `text` is not what EncodeFigures wrote.
std::optional<ModeFigures> DecodeFigures(const std::string& text);

}  // namespace robotagent::bench
