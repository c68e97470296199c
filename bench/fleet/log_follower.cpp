/*
 * Reopens the file on each call, reads from the saved byte offset to the end and hands out whole
 * lines, keeping an unfinished tail for the next call.
 */
#include "bench/fleet/log_follower.h"

#include <fstream>
#include <iterator>

namespace robotagent::bench {

std::vector<std::string> LogFollower::NewLines() {
  std::vector<std::string> lines;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return lines;
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  offset_ += chunk.size();
  partial_ += chunk;
  std::size_t start = 0;
  for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(partial_.substr(start, end - start));
  }
  // After reading "a\nb", start is 2, so "b" stays here until its newline arrives.
  partial_.erase(0, start);
  return lines;
}

}  // namespace robotagent::bench
