#include "bench/tunnel/paced_loads.h"

#include <signal.h>

#include <chrono>
#include <iostream>
#include <memory>

#include "bench/common/children.h"
#include "bench/common/flags.h"
#include "bench/tunnel/figures_text.h"
#include "bench/tunnel/roles.h"

namespace robotagent::bench {

namespace {

// The next step line of a paced load client ("phase ..." or "figures
// ..."), echoing whatever else it prints; nullopt when it ended or stayed
// silent for `timeout`.
std::optional<std::string> NextStep(ChildProcess& child, std::chrono::seconds timeout) {
  for (;;) {
    auto line = child.ReadLine(timeout);
    if (!line) return std::nullopt;
    if (line->rfind("phase ", 0) == 0 || line->rfind("figures ", 0) == 0) return line;
    std::cout << *line << "\n";
  }
}

struct Running {
  std::string name;
  std::unique_ptr<ChildProcess> child;
  std::optional<std::string> step;
  std::optional<ModeFigures> figures;
};

}  // namespace

std::optional<int> ReadPort(ChildProcess& child) {
  auto line = child.ReadLine(std::chrono::seconds(20));
  if (!line || line->rfind("port ", 0) != 0) return std::nullopt;
  auto port = ParseWhole(line->substr(5), 1);
  if (!port || *port > 65535) return std::nullopt;
  return static_cast<int>(*port);
}

std::optional<std::vector<ModeFigures>> RunPacedLoads(const std::vector<PacedLoad>& loads) {
  std::vector<Running> running;
  for (const PacedLoad& load : loads) {
    std::vector<std::string> args = {"paced"};
    args.insert(args.end(), load.args.begin(), load.args.end());
    std::string error;
    auto child = StartSelf(args, &error);
    if (child == nullptr) {
      std::cerr << "tunnel_bench: the " << load.name << " load client did not start: " << error
                << "\n";
      return std::nullopt;
    }
    running.push_back({load.name, std::move(child), std::nullopt, std::nullopt});
  }
  // Setting up takes up to a minute (an agent's first connection); a phase
  // at most a few, even on a slow machine.
  for (auto& load : running) load.step = NextStep(*load.child, std::chrono::seconds(120));
  // Each round lets every client that has not finished run its next phase;
  // the workload has a bounded number of phases.
  for (bool finished = false; !finished;) {
    finished = true;
    for (auto& load : running) {
      if (!load.step) {
        std::cerr << "tunnel_bench: the " << load.name << " load client failed\n";
        return std::nullopt;
      }
      if (load.step->rfind("figures ", 0) == 0) {
        if (!load.figures) load.figures = DecodeFigures(load.step->substr(8));
        if (!load.figures) {
          std::cerr << "tunnel_bench: unreadable figures from the " << load.name << " client\n";
          return std::nullopt;
        }
        continue;
      }
      finished = false;
      PrintProgress(load.name, load.step->substr(6));
      kill(load.child->pid(), SIGUSR1);
      load.step = NextStep(*load.child, std::chrono::seconds(900));
    }
  }
  std::vector<ModeFigures> figures;
  for (auto& load : running) figures.push_back(*load.figures);
  // The clients end on their own once they have handed over their figures:
  // a client that started a robot-agent stops it and removes its files.
  for (auto& load : running) load.child->Wait(std::chrono::seconds(30));
  return figures;
}

}  // namespace robotagent::bench
