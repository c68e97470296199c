// This node's view of the fleet: where a call for a robot goes (a tunnel
// here, or another node), and the answers of the robots' directory,
// robot_tunnel.RobotService, for the whole fleet.
//
// Where a robot is: the registry's entry for the key, when the registry is
// there and this node does not hold the key itself (a tunnel key "#N@NODE"
// of another node goes to NODE only when the registry's entry for that key
// names NODE: the key is a client's text, and a node dials only nodes the
// registry names); otherwise this node's own robots are
// searched as robot-cloud always did (key, tunnel number, hostname,
// robotname). A call that another node forwarded (kHopKey) is served from
// this node's robots only.
//
// Directory answers: without a registry (or for a forwarded query) from this
// node's robots; with one, the registry says which node holds which key and
// each other node is asked for its robots' records with one
// GetRobotsServices call (bounded by FleetOptions::node_timeout and the
// client's deadline); a node that does not answer in time leaves its robots
// out. Robots of this node that the registry gives to no other node are
// always included.
//
// What the directory may cost: ListRobots is answered from a listing that
// is reused for FleetOptions::listing_ttl (about a second); when it is
// older, one refresh reads the registry and asks the other nodes, and the
// queries that come meanwhile wait for that one (at most
// max_listing_waiters of them). Other queries that ask other nodes run at
// most max_gathering at once. Past either bound a query is refused with
// RESOURCE_EXHAUSTED, and a line is logged at most every ten seconds. The
// registry serves the directory on a worker and connection of its own
// (RegistryView::List and DirectoryLookup), so however many directory
// queries come, the lookups that route calls (Resolve) do not wait behind
// them.
//
// Thread safety: every method may be called from any thread and never
// blocks; results go to callbacks that run on a gRPC or registry thread, or
// at once on the caller's thread, with no lock held. The peer, directory,
// registry and links must outlive the fleet and every callback it started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "grpc-tunnel/cloud/cloud_peer.h"
#include "robot-cloud/directory.h"
#include "robot-cloud/forwarding.h"
#include "robot-cloud/registry.h"

namespace robotagent::robotcloud {

inline constexpr char kRobotServicePrefix[] = "/robot_tunnel.RobotService/";

struct FleetOptions {
  // Bounds each question to another node.
  std::chrono::milliseconds node_timeout{3000};
  // At most this many robot keys in one request.
  std::size_t max_keys = 10000;
  // How long a ListRobots listing is reused.
  std::chrono::milliseconds listing_ttl{1000};
  // Queries waiting for a listing's refresh, and queries asking other nodes
  // at once; past these, queries are refused.
  std::size_t max_listing_waiters = 4096;
  std::size_t max_gathering = 64;
  // Gets a line (at most every ten seconds) when queries are refused. May
  // be empty. Called with no lock held; must not block for long.
  std::function<void(const std::string&)> log;
};

// Where one call goes: `tunnel` (this node), else `node` (another node's
// address), else refused with `refusal`.
struct Route {
  std::shared_ptr<cloud::Tunnel> tunnel;
  std::string node;
  grpc::Status refusal;
  std::string label;  // the robot as log lines name it
};

// The robot of this node that `selector` names: its key in `directory`
// (may be null), else as robot-cloud's commands name robots (tunnel number,
// hostname, robotname); without a selector, the one robot connected. A
// refusal (UNAVAILABLE) that says why otherwise. Never blocks.
Route RouteToLocalRobot(cloud::CloudPeer& peer, const Directory* directory,
                        const std::optional<std::string>& selector);

class Fleet {
 public:
  // `registry` and `links` may be null: a node on its own.
  Fleet(cloud::CloudPeer& peer, std::shared_ptr<Directory> directory, RegistryView* registry,
        NodeLinks* links, FleetOptions options = {});

  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  const std::shared_ptr<Directory>& directory() const { return directory_; }
  NodeLinks* links() const { return links_; }

  // Finds where a call for `selector` goes (nullopt: no "robot" header).
  // `forwarded`: another node sent the call.
  void Resolve(const std::optional<std::string>& selector, bool forwarded,
               std::function<void(Route)> done) const;

  // Answers one RobotService call (`method` is the full method name) with
  // its serialised response, or a status.
  void Answer(const std::string& method, const std::string& request, bool forwarded,
              std::chrono::system_clock::time_point deadline,
              std::function<void(grpc::Status, std::string)> done) const;

 private:
  // The listings and the count of queries in flight (fleet.cpp).
  struct DirectoryLoad;

  Route LocalRoute(const std::optional<std::string>& selector) const {
    return RouteToLocalRobot(peer_, directory_.get(), selector);
  }
  // Answers ListRobots from the fleet's listing, or this node's own when
  // `local`.
  void AnswerList(bool local, std::function<void(grpc::Status, std::string)> done) const;

  cloud::CloudPeer& peer_;
  const std::shared_ptr<Directory> directory_;
  RegistryView* const registry_;
  NodeLinks* const links_;
  const FleetOptions options_;
  const std::unique_ptr<DirectoryLoad> load_;  // its own lock; changed by const methods
};

}  // namespace robotagent::robotcloud
