// A tiny program for the start-up tests: it prints the level the logger has
// when main begins, then logs one entry of each kind. With the argument
// "fatal" it ends with a fatal entry.
#include <cstdio>
#include <string_view>

#include "journal/journal.h"
#include "log/log.h"

int main(int argc, char** argv) {
  using namespace robotagent;
  // The logger must already exist: the log module sets it up before main.
  std::printf("level=%u\n", static_cast<unsigned>(journal::GetLogger().GetLevel()));
  std::fflush(stdout);
  log::Infof("probe %s", "info");
  log::Errorln("probe", "error");
  log::Println("probe", "println");
  if (argc > 1 && std::string_view(argv[1]) == "fatal") log::Fatalf("probe %s", "fatal");
  return 0;
}
