// A fuzz input read as a sequence of small records: single bytes and runs
// of bytes, with zeros once the input is used up, so that any input is a
// valid sequence.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace robotagent::fuzzing {

class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ >= end_; }
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  std::string Bytes(size_t n) {
    n = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
    std::string out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace robotagent::fuzzing
