// robot-cloud's exposed gRPC server: any gRPC client may call any method of
// a connected robot through it, unary or streaming, without knowing its
// schema. Each call is forwarded byte for byte through the robot's reverse
// tunnel as one tunnelled call:
//   client request headers -> new_stream (the headers as described below)
//   each request message   -> request_message (+ more_request_data), raw bytes
//   client half-close      -> half_close
//   client cancel/deadline -> cancel (the client gets CANCELLED or
//                             DEADLINE_EXCEEDED from gRPC itself)
//   response_headers       -> response headers (as described below)
//   each response message  -> a response message, raw bytes
//   close_stream           -> trailers and status (code, message, details)
// A robot that breaks the frame rules fails the call with INTERNAL.
//
// The robot is chosen by the request metadata "robot": the tunnel number
// ("#3" or "3"), hostname or robotname, as robot-cloud's commands take them.
// With exactly one robot connected it may be left out. A robot that is not
// connected, a name that fits several, or no name with several robots
// connected: UNAVAILABLE with a message that says which.
//
// Headers passed: request metadata goes into the tunnel except gRPC's own
// transport headers (":"-pseudo headers, every "grpc-*" key such as
// grpc-timeout or grpc-accept-encoding, "te", "content-type", "user-agent",
// "host", "accept-encoding", "connection") and the "robot" selector. The
// robot's response headers and trailers come back to the client without the
// same transport keys; keys are lower-cased and entries gRPC could not send
// (a key with other characters than 0-9 a-z _ - ., a plain value with a
// control or non-ASCII byte) are dropped. Deadlines do not travel as
// headers: the cloud enforces them and cancels the tunnelled call.
//
// Server reflection for every client: robots serve
// grpc.reflection.v1.ServerReflection only, while many clients ask for
// grpc.reflection.v1alpha first or only. The two versions' messages are the
// same on the wire, so a call to the v1alpha method goes into the tunnel as
// a call to the robot's v1 method (see TunnelMethod), and its messages pass
// unchanged. A listing still names the service the robot serves (v1).
//
// With a fleet (ExposeOptions::fleet, see fleet.h) the server is a cloud
// node: calls to "/robot_tunnel.RobotService/*" are answered by the node
// itself (the robots' directory), and a call for a robot whose tunnel is on
// another node is forwarded, the same way, to that node's address.
//
// Who may call (ExposeOptions::auth, see callers.h): each call is
// authenticated before anything is made for it (UNAUTHENTICATED otherwise),
// then authorised: the robot's name as the client gives it and the key of
// the robot it reaches must both be allowed with the method, and the
// directory must be allowed (PERMISSION_DENIED otherwise, before the call
// reaches a robot or another node); the directory's answers hold only the
// robots the caller may call. "robot-cloud-hop" is honoured from nodes
// (and on an open gateway) only; an authenticated client that sends it is
// refused with PERMISSION_DENIED. The "authorization" header never goes
// into a tunnel or to another node. Each refusal is logged with the
// caller's identity and never a token (unauthenticated ones at most once a
// second).
//
// Calls in flight are bounded for the node and for each client (a client is
// its address, without the port: see call_budget.h); a call past either
// bound ends at once with RESOURCE_EXHAUSTED, and a line is logged at most
// every ten seconds. A client message that the robot's tunnel cannot take
// (more waits to be written to the robot than the tunnel may hold) ends its
// call with RESOURCE_EXHAUSTED and cancels it on the robot.
//
// No thread per forwarded call: a call's every step runs on the peer's I/O
// thread, with the tunnel it goes through (server_call.h).
// Each call holds at most one client message in the tunnel's queue at a
// time (the next is read once the last is written), and at most
// `pending_limit` bytes of response messages for a slow client; past that it
// is cancelled with RESOURCE_EXHAUSTED.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/string_ref.h>

#include "grpc-tunnel/cloud/cloud_peer.h"
#include "grpc-tunnel/metadata.h"
#include "robot-cloud/call_budget.h"
#include "robot-cloud/callers.h"
#include "robot-cloud/late.h"
#include "robot-cloud/robots.h"

namespace robotagent::robotcloud {

class Fleet;
class GenericCallServer;

struct ExposeOptions {
  // HOST:PORT to listen on; port 0 lets the system choose (see port()).
  std::string listen_address = "127.0.0.1:0";
  // The server's certificate chain and private key, PEM. Both empty:
  // plaintext, which Start accepts on a loopback address only.
  std::string cert_pem;
  std::string key_pem;
  // Who may call, and what (callers.h). Null: anyone may call anything,
  // which Start accepts on a loopback address only unless
  // `allow_unauthenticated`. Client certificates are asked for (TLS only)
  // when it holds a CA.
  std::shared_ptr<const CallerAuth> auth;
  bool allow_unauthenticated = false;
  // The largest request message a client may send (larger ones fail with
  // RESOURCE_EXHAUSTED in gRPC), and the bytes of response messages a call
  // may hold for a slow client.
  std::size_t max_request_bytes = 64u << 20;
  std::size_t pending_limit = 64u << 20;
  // Every client connection holds a file descriptor, which robots need
  // (admission.h): one with no call open is closed after `max_idle` (a
  // client makes a new one when it calls again), and one whose handshake
  // has not ended after `handshake_timeout`.
  std::chrono::milliseconds max_idle{60000};
  std::chrono::milliseconds handshake_timeout{10000};
  // Calls in flight at once, in all and per client.
  CallBudgetOptions calls;
  // Gets the lines about the server as a whole (refusals for its budgets,
  // at most one every ten seconds each); may be empty. Called on gRPC
  // threads, with no lock held; must not block for long.
  std::function<void(const std::string&)> log;
  // Gets one line for each call that ended or was refused (the access log);
  // empty by default, so that a call costs no log line. Called as `log`.
  std::function<void(const std::string&)> access_log;
  // Where the fleet the node belongs to (see fleet.h) is, or will be: a
  // node learns its forwarding address only once its port is bound, so the
  // fleet is made after the server. Each call looks for it as it arrives.
  // With it, calls to robot_tunnel.RobotService are answered by the node
  // itself, and calls for robots on other nodes are forwarded there.
  // Without it (null, or not set yet), every call goes to a robot of this
  // node. A fleet once set stays set.
  std::shared_ptr<const Late<Fleet>> fleet;
};

// Thread safety: every method may be called from any thread. The server's
// calls run on the peer's I/O threads, and the peer must outlive the
// server; the peer's Shutdown shuts the server down first
// (CloudPeer::AddQueueUser).
class ExposeServer {
 public:
  // Starts listening. nullptr and a readable `error` when the address is
  // unusable, the credentials are bad, plaintext is asked for on an
  // address that is not loopback, callers are not authenticated on an
  // address that is not loopback (unless allowed), or client certificates
  // are asked for without TLS.
  static std::unique_ptr<ExposeServer> Start(cloud::CloudPeer& peer, const ExposeOptions& options,
                                             std::string* error);

  // The same in two steps, so that the options are checked before the
  // peer starts: Create checks them; Serve binds the port and takes calls
  // (once).
  static std::unique_ptr<ExposeServer> Create(const ExposeOptions& options, std::string* error);
  bool Serve(cloud::CloudPeer& peer, std::string* error);
  ExposeServer(const ExposeServer&) = delete;
  ExposeServer& operator=(const ExposeServer&) = delete;
  // Shuts down.
  ~ExposeServer();

  int port() const { return port_; }

  // Calls the node carries now: each from its arrival until both the
  // client's call and the robot's side of it are over.
  std::size_t calls() const;

  // Stops taking calls; calls still open after a one-second grace are
  // cancelled (and so cancelled in their tunnels). Blocks until they are
  // over, which needs the peer's I/O threads. Idempotent.
  void Shutdown();

 private:
  class Service;
  ExposeServer() = default;

  ExposeOptions options_;
  int port_ = 0;
  // The peer whose queues the calls run on, once Serve has succeeded, and
  // the server's place among its queues' users.
  cloud::CloudPeer* peer_ = nullptr;
  uint64_t queue_user_ = 0;
  std::unique_ptr<Service> service_;
  // Declared after service_, which its calls use.
  std::unique_ptr<GenericCallServer> calls_;
};

// The request header that carries a client's bearer token.
inline constexpr char kAuthorizationKey[] = "authorization";

// The method a client's call to `method` calls on the robot: the v1 server
// reflection method for the v1alpha one, else `method` itself.
std::string TunnelMethod(std::string_view method);

// The request metadata a forwarded call carries into the tunnel (see above).
cloud::Metadata ForwardedRequestHeaders(
    const std::multimap<grpc::string_ref, grpc::string_ref>& client_metadata);

// The robot's response headers or trailers as they may go to the client
// (see above), in key order.
grpctunnel::MetadataEntries ReturnedMetadata(const cloud::Metadata& robot);

}  // namespace robotagent::robotcloud
