// A test-only service with one unary and three streaming methods, whose
// behaviour each call picks with its "action" request header. Used by the
// tunnel's tests, its fuzz target and its benchmarks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "grpc-tunnel/service.h"

namespace robotagent::grpctunnel::testing {

// Full method names.
inline constexpr const char* kUnary = "/test.TestService/Unary";
inline constexpr const char* kClientStream = "/test.TestService/ClientStream";
inline constexpr const char* kServerStream = "/test.TestService/ServerStream";
inline constexpr const char* kBidi = "/test.TestService/Bidi";

// What handlers report back to the test, and the latch some actions wait
// on. Shared by all calls; reset between tests.
class Probe {
 public:
  static Probe& Get();
  void Reset();
  void Release();
  // Waits for Release, at most `limit`.
  // The bound only keeps a test that forgets to release from hanging: every
  // test releases in its tear-down.
  void WaitReleased(std::chrono::milliseconds limit = std::chrono::seconds(60));
  void Record(std::string note);
  // Waits until at least n notes were recorded; returns them.
  std::vector<std::string> WaitNotes(size_t n,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;           // guarded by mu_
  std::vector<std::string> notes_;  // guarded by mu_
};

class TestServiceServer : public ServiceImpl {};

extern const ServiceDesc kTestServiceDesc;

}  // namespace robotagent::grpctunnel::testing
