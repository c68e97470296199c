// What the cloud end's tests share: a peer with a throwaway PKI, robots that
// connect to it, frames built by the wire layer, and an observer that
// records a call's events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "google/rpc/status.pb.h"
#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/cloud/test_certs.h"
#include "grpc-tunnel/cloud/testing/fake_robot.h"
#include "grpc-tunnel/wire.h"

namespace robotagent::cloud::testing {

// Bounds every blocking step of a test, robot side included.
inline constexpr std::chrono::seconds kWait{20};

inline tunnelpb::ServerToClient HeadersFrame(int64_t id, const Metadata& headers) {
  return grpctunnel::wire::HeadersFrame(id, headers);
}

inline tunnelpb::ServerToClient CloseFrame(int64_t id, const Metadata& trailers,
                                           const std::optional<google::rpc::Status>& status) {
  return grpctunnel::wire::CloseFrame(id, &trailers, status ? &*status : nullptr);
}

inline std::string FirstValueOf(const Metadata& metadata, const std::string& key) {
  auto values = MetadataValues(metadata, key);
  return values.empty() ? "" : values.front();
}

class CloudPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    auto made = MakeLocalhostPki(&error);
    ASSERT_TRUE(made) << error;
    pki_ = new TestPki(std::move(*made));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    std::string error;
    peer_ = CloudPeer::Start(
        {.server_cert_pem = pki_->server.cert_pem, .server_key_pem = pki_->server.key_pem}, &error);
    ASSERT_NE(peer_, nullptr) << error;
  }

  // Options of a peer with the test PKI's server certificate.
  static PeerOptions Options() {
    return {.server_cert_pem = pki_->server.cert_pem, .server_key_pem = pki_->server.key_pem};
  }

  // Opens a tunnel from a new fake robot and accepts it on the peer.
  std::shared_ptr<Tunnel> Connect(std::unique_ptr<FakeRobot>* robot,
                                  const Metadata& metadata = {}) {
    *robot = std::make_unique<FakeRobot>(peer_->port(), pki_->ca.cert_pem, metadata, kWait);
    return peer_->AcceptTunnel(kWait);
  }

  static inline TestPki* pki_ = nullptr;
  std::unique_ptr<CloudPeer> peer_;
};

// Records a call's events as text, for comparing with the order expected.
class RecordingObserver : public CallObserver {
 public:
  void OnHeaders(const Metadata& headers) override {
    Add("headers " + (headers.count("h") != 0 ? headers.at("h").front() : std::string()));
  }
  void OnMessage(std::string message) override { Add("message " + message); }
  void OnClose(const CallEnd& end) override {
    Add("close " + std::to_string(end.status.error_code()) +
        (end.close_received ? " received" : " lost"));
  }

  // The events once there are `count` of them, or those after kWait.
  std::vector<std::string> Wait(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    base::MutexLock lock(mu_);
    while (events_.size() < count) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    return events_;
  }

 private:
  void Add(std::string event) {
    base::MutexLock lock(mu_);
    events_.push_back(std::move(event));
    cv_.NotifyAll();
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

}  // namespace robotagent::cloud::testing
