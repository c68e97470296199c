/*
 * Reports each step of a connection cycle twice: to the watchdog as evidence of progress, and to
 * the service manager as a status text. The status side goes through Publish, which decides under
 * the lock whether a text is sent; a failure comes back as a string and is logged once the lock is
 * released. Watchdog pings take their own path and need the lock only when one fails.
 */
#include "service/service_status.h"

#include <utility>

#include "log/log.h"

namespace robotagent::service {
namespace {

using namespace std::chrono_literals;

// Status texts of one phase follow each other at most this often.
constexpr auto kStatusEvery = 1s;

std::string CycleText(int cycle) { return "(cycle " + std::to_string(cycle) + ")"; }

}  // namespace

ServiceStatus::ServiceStatus(notify::NotifySocket socket,
                             std::optional<std::chrono::microseconds> watchdog_interval,
                             std::function<notify::Clock::time_point()> now)
    : socket_(std::move(socket)), now_(std::move(now)) {
  if (watchdog_interval) {
    // Made in the constructor's body, when all members are initialized, because the ping callback
    // uses this object from another thread. The clock comes from now_, as the parameter has been
    // moved from.
    watchdog_ = std::make_unique<notify::Watchdog>(notify::Watchdog::Options{
        .interval = *watchdog_interval, .ping = [this] { PingWatchdog(); }, .now = now_});
  }
}

// The watchdog's thread uses this object; it is joined first.
ServiceStatus::~ServiceStatus() { watchdog_.reset(); }

void ServiceStatus::Dialling(const std::string& host, const std::string& last_error) {
  // Progress is reported even when the status text below is held back.
  if (watchdog_) watchdog_->ReportProgress();
  std::string failure;
  {
    base::MutexLock lock(mu_);
    std::string text = "Dialling " + host + " " + CycleText(cycle_);
    if (!last_error.empty()) text += ": " + last_error;
    failure = Publish(Phase::kDialling, text);
  }
  LogFailure(failure);
}

void ServiceStatus::Serving(const std::string& host, std::function<bool()> healthy) {
  if (watchdog_) watchdog_->StartServing(std::move(healthy));
  std::string failure;
  {
    base::MutexLock lock(mu_);
    failure = Publish(Phase::kServing, "Connected to " + host + ", serving " + CycleText(cycle_));
  }
  LogFailure(failure);
}

void ServiceStatus::ServingEnded() {
  if (watchdog_) watchdog_->StopServing();
}

void ServiceStatus::CycleEnded(const std::string& host, const grpctunnel::Error& error) {
  if (watchdog_) watchdog_->ReportProgress();
  const std::string why = error ? error.Text() : "the cloud closed the tunnel";
  std::string failure;
  {
    base::MutexLock lock(mu_);
    failure = Publish(Phase::kEnded, "Cycle " + std::to_string(cycle_) + " ended: " + why +
                                         "; reconnecting to " + host);
    // Raised after the text is built and even if it was not sent: "Cycle 1 ended" is followed by
    // "Dialling HOST (cycle 2)".
    ++cycle_;
  }
  LogFailure(failure);
}

void ServiceStatus::Stopping(std::string_view reason) {
  std::string failure;
  {
    base::MutexLock lock(mu_);
    // Publish drops every text once this phase is set, so no later status can replace the stopping
    // one. The message itself bypasses Publish and its time limit.
    phase_ = Phase::kStopping;
    failure = Failure("STOPPING=1", socket_.Stopping("Stopping on " + std::string(reason)),
                      &statusFailureLogged_);
  }
  LogFailure(failure);
}

std::string ServiceStatus::Publish(Phase phase, const std::string& text) {
  if (phase_ == Phase::kStopping) return "";
  const auto now = now_();
  if (ready_) {
    if (text == sentText_) return "";
    // With a dialling text sent at 0 s, another at 0.4 s is dropped and one at 1 s goes out, while
    // a serving text at 0.4 s is sent at once because the phase differs. Dropped texts are not
    // queued.
    if (phase == phase_ && now - sentAt_ < kStatusEvery) return "";
  }
  const std::error_code err = ready_ ? socket_.Status(text) : socket_.Ready(text);
  const char* what = ready_ ? "STATUS" : "READY=1";
  ready_ = true;
  phase_ = phase;
  sentText_ = text;
  sentAt_ = now;
  return Failure(what, err, &statusFailureLogged_);
}

void ServiceStatus::PingWatchdog() {
  const std::error_code err = socket_.Watchdog();
  if (!err) return;
  std::string failure;
  {
    base::MutexLock lock(mu_);
    failure = Failure("WATCHDOG=1", err, &watchdogFailureLogged_);
  }
  LogFailure(failure);
}

// READY=1, STATUS and STOPPING=1 share one flag, so the first failure among them silences the
// others; WATCHDOG=1 has its own.
std::string ServiceStatus::Failure(const char* what, const std::error_code& error, bool* logged) {
  if (!error || *logged) return "";
  *logged = true;
  return "Cannot notify the service manager (" + std::string(what) + ") at " + socket_.address() +
         ": " + error.message();
}

void ServiceStatus::LogFailure(const std::string& failure) {
  if (!failure.empty()) log::Errorln{failure};
}

}  // namespace robotagent::service
