/*
 * Stands in for gRPC beneath a Tunnel, so a test decides when each operation completes. The
 * tunnel's requests (ReadNext, Write, WakeAt, FinishWith) are only recorded under mu_; the test's
 * methods take a recorded request and deliver its event, or return false when none is outstanding.
 * The tunnel is called with mu_ released, because it may make its next request from inside the
 * event.
 */
#include "grpc-tunnel/cloud/testing/tunnel_driver.h"

#include <utility>

namespace robotagent::cloud::testing {

TunnelDriver::TunnelDriver(const TunnelSettings& settings, const Metadata& opening)
    : tunnel_(new Tunnel(1, opening, "driver", "", settings)) {
  base::MutexLock lock(tunnel_->mu_);
  tunnel_->transport_ = this;
  ReadNext();
}

TunnelDriver::~TunnelDriver() { End(false); }

bool TunnelDriver::Read(const tunnelpb::ServerToClient& frame) {
  {
    base::MutexLock lock(mu_);
    if (!read_pending_ || ended_) return false;
    // Cleared before the event: OnReadDone may ask for the next read, and clearing afterwards
    // would lose that request.
    read_pending_ = false;
  }
  // The tunnel may take the frame's contents, as it does gRPC's.
  tunnelpb::ServerToClient copy = frame;
  tunnel_->OnReadDone(true, &copy);
  return true;
}

bool TunnelDriver::EndReads() {
  {
    base::MutexLock lock(mu_);
    if (!read_pending_ || ended_) return false;
    read_pending_ = false;
  }
  tunnelpb::ServerToClient unused;
  tunnel_->OnReadDone(false, &unused);
  return true;
}

bool TunnelDriver::CompleteWrite(bool ok) {
  {
    base::MutexLock lock(mu_);
    if (writing_ == nullptr || ended_) return false;
    writing_ = nullptr;
  }
  tunnel_->OnWriteDone(ok);
  return true;
}

std::vector<tunnelpb::ClientToServer> TunnelDriver::CompleteWrites() {
  std::vector<tunnelpb::ClientToServer> written;
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (writing_ == nullptr || ended_) break;
      // Copied while the write is still in flight, because writing_ points at a frame the tunnel
      // owns.
      written.push_back(*writing_);
    }
    CompleteWrite(true);
  }
  return written;
}

void TunnelDriver::End(bool cancelled) {
  {
    base::MutexLock lock(mu_);
    if (ended_) return;
  }
  // gRPC fails what is outstanding once the call is cut; each failure may
  // start the next operation (a write after a write, the Finish).
  EndReads();
  if (cancelled) tunnel_->OnCancel();
  // The limit keeps a tunnel that starts a new write after every failure from hanging the test.
  for (int i = 0; i < 1'000'000 && CompleteWrite(false); ++i) {
  }
  {
    base::MutexLock lock(mu_);
    // Set before OnDone, so later requests are ignored and a second End, such as the destructor's,
    // returns at once.
    ended_ = true;
    wake_at_.reset();
  }
  tunnel_->OnDone();
}

bool TunnelDriver::Wake() {
  {
    base::MutexLock lock(mu_);
    if (!wake_at_ || ended_) return false;
    // The deadline is not compared with the clock, so tests can fire a timer without sleeping.
    wake_at_.reset();
  }
  tunnel_->OnWake();
  return true;
}

std::optional<std::chrono::steady_clock::time_point> TunnelDriver::wake_at() const {
  base::MutexLock lock(mu_);
  return wake_at_;
}

bool TunnelDriver::read_pending() const {
  base::MutexLock lock(mu_);
  return read_pending_;
}

std::optional<std::string> TunnelDriver::write_in_flight() const {
  base::MutexLock lock(mu_);
  if (writing_ == nullptr) return std::nullopt;
  return writing_->SerializeAsString();
}

std::optional<grpc::Status> TunnelDriver::finished() const {
  base::MutexLock lock(mu_);
  return finished_;
}

void TunnelDriver::ReadNext() {
  base::MutexLock lock(mu_);
  if (!ended_) read_pending_ = true;
}

void TunnelDriver::Write(const tunnelpb::ClientToServer* frame, bool) {
  base::MutexLock lock(mu_);
  if (!ended_) writing_ = frame;
}

void TunnelDriver::WakeAt(std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(mu_);
  if (!ended_) wake_at_ = deadline;
}

void TunnelDriver::FinishWith(const grpc::Status& status) {
  base::MutexLock lock(mu_);
  finished_ = status;
}

}  // namespace robotagent::cloud::testing
