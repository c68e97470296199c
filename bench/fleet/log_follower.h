// Follows a file that another process appends lines to (a child's log), a
// read at a time: what the fleet's driver reads its children's reports with.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace robotagent::bench {

// Not thread-safe: one owner.
class LogFollower {
 public:
  explicit LogFollower(std::string path) : path_(std::move(path)) {}
  // The complete lines added since the last call (none while the file does
  // not exist).
  std::vector<std::string> NewLines();

 private:
  const std::string path_;
  std::size_t offset_ = 0;
  std::string partial_;  // the start of a line not complete yet
};

}  // namespace robotagent::bench
