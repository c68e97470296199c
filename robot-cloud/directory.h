// The node's own part of the robots' directory: every live tunnel on this
// node under its robot key (see robot_record.h for the rule), with the
// record RobotService answers for it.
//
// Fed by the cloud peer's arrival callback (Add, from PeerOptions::on_tunnel)
// and each tunnel's close callback; on arrival it starts one reflection
// fetch per tunnel (reflection_client.h), whose result completes the record.
// Until then, or when it fails, the record lists the services of the
// tunnel's "services" entry without methods.
//
// Thread safety: every method may be called from any thread; none blocks
// (each holds the directory's lock only to read or update its tables). The
// change callback runs after the lock is released, on the thread that made
// the change (a gRPC thread), and must not block. Callbacks left in tunnels
// hold the directory weakly, so it may go before the peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "cloud/robot_tunnel.pb.h"
#include "grpc-tunnel/cloud/tunnel.h"
#include "robot-cloud/robot_record.h"

namespace robotagent::robotcloud {

struct DirectoryOptions {
  // This node's forwarding address (HOST:PORT), part of tunnel keys.
  std::string node;
  // Bounds each tunnel's reflection fetch.
  std::chrono::milliseconds reflection_timeout{10000};
  // Called after the set of keys changed (a tunnel came, went, or a name
  // moved to another tunnel). May be empty.
  std::function<void()> on_change = nullptr;
};

// A key this node holds, as the fleet registry stores it.
struct KeyClaim {
  std::string key;
  // When the tunnel arrived, in milliseconds since the Unix epoch: the
  // newest tunnel wins a name across nodes too.
  int64_t since_ms = 0;
  uint64_t tunnel_id = 0;
  // The key is the robot's verified identity (its certificate's name):
  // the registry lets no unverified claim take such a key.
  bool verified = false;
};

class Directory : public std::enable_shared_from_this<Directory> {
 public:
  static std::shared_ptr<Directory> Create(DirectoryOptions options);
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  const std::string& node() const { return options_.node; }

  // Takes a tunnel that arrived: keys it, follows its end, starts its
  // reflection fetch. A tunnel whose robot side is over already, or one
  // added before, is ignored.
  void Add(const std::shared_ptr<cloud::Tunnel>& tunnel) EXCLUDES(mu_);

  // The live tunnel that holds `key`; null when none on this node does.
  std::shared_ptr<cloud::Tunnel> Find(const std::string& key) const EXCLUDES(mu_);
  // The key of a live tunnel of this node; "" when it is not listed.
  std::string KeyOf(uint64_t tunnel_id) const EXCLUDES(mu_);

  // The records of the robots with these keys that are on this node (keys
  // not here are left out); every robot here when `keys` is nullopt.
  std::map<std::string, robot_tunnel::Robot> Records(
      const std::optional<std::vector<std::string>>& keys) const EXCLUDES(mu_);

  // Every key this node holds, for the registry.
  std::vector<KeyClaim> Claims() const EXCLUDES(mu_);

  // Whether the tunnel's reflection fetch has ended (either way).
  bool ReflectionSettled(uint64_t tunnel_id) const EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<cloud::Tunnel> tunnel;
    std::string name;       // "" for an unnamed robot
    bool verified = false;  // the tunnel's robot proved its identity
    std::string key;
    int64_t since_ms = 0;
    bool reflection_settled = false;
    std::optional<std::vector<ReflectedService>> reflected;
  };

  explicit Directory(DirectoryOptions options) : options_(std::move(options)) {}
  void Remove(uint64_t tunnel_id) EXCLUDES(mu_);
  void Reflected(uint64_t tunnel_id, std::optional<std::vector<ReflectedService>> services)
      EXCLUDES(mu_);
  // Gives the newest live tunnel of `name` the name (the newest verified
  // one when any is verified), the others their tunnel keys. True when a
  // key changed.
  bool RekeyLocked(const std::string& name) REQUIRES(mu_);
  void Changed();

  const DirectoryOptions options_;

  mutable base::Mutex mu_;
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);  // live tunnels by tunnel number
  // Live named tunnels by name, oldest first.
  std::map<std::string, std::vector<uint64_t>> named_ GUARDED_BY(mu_);
  std::map<std::string, uint64_t> by_key_ GUARDED_BY(mu_);
};

}  // namespace robotagent::robotcloud
