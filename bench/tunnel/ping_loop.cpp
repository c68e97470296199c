#include "bench/tunnel/ping_loop.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "cloud/robot_ping.pb.h"

namespace robotagent::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPingMethod[] = "/robot_ping.RobotPingService/Ping";

class ObserverPingLoop final : public PingLoop,
                               public std::enable_shared_from_this<ObserverPingLoop> {
 public:
  ObserverPingLoop(std::shared_ptr<cloud::Tunnel> tunnel, const std::string& payload,
                   std::size_t request_chunk)
      : tunnel_(std::move(tunnel)), payload_(payload), request_chunk_(request_chunk) {
    robot_ping::PingRequest request;
    request.set_data(payload);
    request_ = request.SerializeAsString();
  }

  ~ObserverPingLoop() override { (void)Stop(std::chrono::milliseconds(0)); }

  void Start(int in_flight, double calls_per_second, long max_calls) override {
    int now = 0;
    {
      std::lock_guard lock(mu_);
      max_calls_ = max_calls;
      const int slots =
          max_calls > 0 ? static_cast<int>(std::min<long>(in_flight, max_calls)) : in_flight;
      if (calls_per_second > 0) {
        rate_ = calls_per_second;
        parked_ = slots;
      } else {
        now = slots;
        active_ = slots;
        started_ = slots;
      }
    }
    if (calls_per_second > 0) {
      pacer_ = std::thread([this] { Pace(); });
      return;
    }
    for (int i = 0; i < now; ++i) StartCall();
  }

  Counts Now() const override {
    std::lock_guard lock(mu_);
    return counts_;
  }

  std::vector<double> TakeLatencies() override {
    std::lock_guard lock(mu_);
    return std::exchange(latencies_, {});
  }

  bool Wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return wake_.wait_for(lock, timeout, [this] {
      return active_ == 0 && (parked_ == 0 || stopping_ || !MayStartLocked());
    });
  }

  bool Stop(std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (pacer_.joinable()) pacer_.join();
    return Wait(timeout);
  }

 private:
  // Holds the loop (not the call: the tunnel keeps a call until it closes)
  // and the response message until the close.
  class Observer final : public cloud::CallObserver {
   public:
    explicit Observer(std::shared_ptr<ObserverPingLoop> loop) : loop_(std::move(loop)) {}
    void OnHeaders(const cloud::Metadata&) override {}
    void OnMessage(std::string message) override {
      ++messages_;
      message_ = std::move(message);
    }
    void OnClose(const cloud::CallEnd& end) override {
      // Timed before the check: the comparison is not the call's.
      const double micros =
          std::chrono::duration<double, std::micro>(Clock::now() - start_).count();
      std::string error;
      robot_ping::PingResponse response;
      if (!end.status.ok()) {
        error = "Ping: " + end.status.error_message();
      } else if (messages_ != 1 || !response.ParseFromString(message_)) {
        error = "Ping: " + std::to_string(messages_) + " response messages";
      } else if (response.data() != loop_->payload_) {
        error = "Ping: the echo does not match";
      }
      loop_->Closed(error, micros);
    }

   private:
    const std::shared_ptr<ObserverPingLoop> loop_;
    const Clock::time_point start_ = Clock::now();
    int messages_ = 0;
    std::string message_;
  };

  // Runs on the caller's thread at Start, then on the peer's I/O thread (or
  // the pacing thread).
  void StartCall() {
    auto call = tunnel_->StartCall(kPingMethod, {}, std::nullopt,
                                   std::make_shared<Observer>(shared_from_this()));
    if (call == nullptr) {
      Closed("Ping: the tunnel cannot open a call", 0);
      return;
    }
    // Should either fail, the call's close (UNAVAILABLE when the tunnel
    // ends) counts it.
    (void)call->SendMessage(request_, request_chunk_);
    (void)call->HalfClose();
  }

  bool MayStartLocked() const { return max_calls_ == 0 || started_ < max_calls_; }

  void Closed(const std::string& error, double micros) {
    bool restart = false;
    {
      std::lock_guard lock(mu_);
      if (error.empty()) {
        ++counts_.calls;
        latencies_.push_back(micros);
      } else if (counts_.failed++ == 0) {
        counts_.first_error = error;
      }
      // A failed call is not restarted: against a tunnel that ended, that
      // would loop for ever.
      if (!stopping_ && error.empty() && MayStartLocked()) {
        if (rate_ > 0) {
          ++parked_;  // the pacing thread starts it in its turn
        } else {
          ++started_;
          restart = true;
        }
      }
      if (!restart && --active_ == 0) wake_.notify_all();
    }
    if (restart) StartCall();
  }

  // Starts parked calls so that, from the start on, about rate_ calls a
  // second have started. A backlog (every call was busy) is not made up
  // for by more than one call per slot.
  void Pace() {
    const auto start = Clock::now();
    double due_started = 0;
    std::unique_lock lock(mu_);
    const double slots = static_cast<double>(parked_);
    while (!stopping_) {
      const double due = rate_ * std::chrono::duration<double>(Clock::now() - start).count();
      due_started = std::max(due_started, due - slots);
      int now = 0;
      while (parked_ > 0 && due_started < due && MayStartLocked()) {
        --parked_;
        ++active_;
        ++started_;
        ++now;
        due_started += 1;
      }
      lock.unlock();
      for (int i = 0; i < now; ++i) StartCall();
      lock.lock();
      wake_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stopping_; });
    }
  }

  const std::shared_ptr<cloud::Tunnel> tunnel_;
  const std::string payload_;
  const std::size_t request_chunk_;
  std::string request_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // stopping_ set, or active_ down to zero
  Counts counts_;
  std::vector<double> latencies_;
  long max_calls_ = 0;
  long started_ = 0;  // calls started (by Start, a close or the pacing thread)
  int active_ = 0;    // started and not yet closed
  int parked_ = 0;    // waiting for the pacing thread
  double rate_ = 0;
  bool stopping_ = false;
  std::thread pacer_;
};

}  // namespace

std::shared_ptr<PingLoop> PingLoop::Make(std::shared_ptr<cloud::Tunnel> tunnel,
                                         const std::string& payload, std::size_t request_chunk) {
  return std::make_shared<ObserverPingLoop>(std::move(tunnel), payload, request_chunk);
}

}  // namespace robotagent::bench
