// The figures as text tables: one run on its own, or the direct and the
// tunnelled run side by side with their ratios and the targets.
#pragma once

#include <ostream>
#include <string>

#include "bench/workload.h"

namespace robotagent::bench {

// One mode's figures, with the CPU each side spent and the serving side's memory.
void PrintFigures(const std::string& mode, const ModeFigures& figures, std::ostream& out);

// Both modes: each figure, tunnel/direct, and whether the target is met.
void PrintComparison(const ModeFigures& direct, const ModeFigures& tunnel, std::ostream& out);

}  // namespace robotagent::bench
