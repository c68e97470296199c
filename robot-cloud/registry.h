// The fleet's registry of which node holds which robot, in Redis: one entry
// per robot key, "<prefix><key>" -> "<since_ms> <tunnel> <node>[ verified]", with a time
// to live. Each node writes the keys its directory holds (KeyClaim), refreshes
// them while their tunnels live and deletes them when they end; other nodes
// read the entries to find where a robot is.
//
// Who wins a key: a claim overwrites an entry of the same node, an absent
// or expired entry, and an entry of another node whose tunnel is older
// (smaller since_ms; equal times: the greater node address). A key held
// for a robot that proved its identity (KeyClaim::verified: the key is its
// certificate's name) is taken only by another verified claim, which takes
// an unverified entry whatever its age: a robot without a certificate, on
// a node that lets such robots in, never takes an authenticated robot's
// key across the fleet. A start time later than Redis's clock by more than
// kFutureSlackMs (more than the nodes' clocks differ) came from no live
// tunnel: such an entry, verified or not, loses to every claim, and
// lookups leave it out, so a forged far-future entry holds a key for at
// most one refresh (ttl/3), not for ever. So a robot that
// reconnects through another node moves its entry at once, and a node whose
// stale tunnel still claims the name does not take it back. The writes and
// deletes are Lua scripts, each one atomic in Redis; a delete removes only
// the node's own entry.
//
// Authentication: with RegistryOptions::password set, every connection
// sends AUTH (with RegistryOptions::user: an ACL user) before anything
// else, then PING; a refused AUTH, or a Redis that answers NOAUTH, counts as
// a failed connection, logged (at most every ten seconds) with Redis's
// reason and never the password.
//
// Threads: one worker thread owns the Redis connection (hiredis, blocking,
// with connect and command timeouts of Options::io_timeout) and runs every
// Redis command; no caller ever waits on Redis. Requests wait in a queue of
// at most Options::queue_limit; past that, and while Redis is unreachable,
// they fail at once. The worker re-syncs the claims after each change
// (SyncSoon), refreshes them all every ttl/3, pings an idle connection every
// second, and reconnects every reconnect_interval while Redis is away; after
// a reconnect it writes every claim again, which rebuilds a registry that
// Redis lost.
//
// The robots' directory reads the registry on a lane of its own: a second
// worker thread with its own connection and queue (of at most
// Options::directory_queue_limit) serves List and DirectoryLookup, so a
// listing (a SCAN and a GET per key) or a crowd of directory queries never
// waits in front of the lookups that route calls (Lookup), nor the claims.
// It connects when its first request comes and again after a failure, at
// most every reconnect_interval; while the claims' worker is not connected,
// its requests fail at once like the others.
//
// Redis is a peer like any other: every reply is checked before it is used
// (its type, its number of elements, the keys' prefix and length, each
// entry's numbers and node), and what one reply may make the node hold is
// bounded (kReply* in registry.cpp: objects, string bytes, reads, time). A
// reply that breaks these rules fails the request it answers with an error
// (the caller sees "lookups refused", never a crash); one that breaks the
// connection's framing or bounds also drops the connection, which is made
// again as after any loss. An entry whose value does not parse is left out
// of the result. Either is logged, at most once per ten seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "robot-cloud/directory.h"
#include "robot-cloud/log_text.h"

namespace robotagent::robotcloud {

class RedisConnection;

struct RegistryOptions {
  std::string redis_host = "127.0.0.1";
  int redis_port = 6379;
  // This node's forwarding address, written into its entries.
  std::string node;
  std::string prefix = "robot-cloud:robot:";
  // Redis's AUTH: the password, and the ACL user (empty: the default user).
  // No AUTH when the password is empty.
  std::string user;
  std::string password;
  std::chrono::milliseconds ttl{15000};
  std::chrono::milliseconds io_timeout{1000};
  std::chrono::milliseconds reconnect_interval{500};
  std::size_t queue_limit = 4096;
  // Requests of the directory's lane waiting at once; past that they fail.
  std::size_t directory_queue_limit = 256;
  // At most this many entries are read by List.
  std::size_t list_limit = 100000;
  // Gets a line when the connection to Redis comes up or goes down (may be
  // empty). Runs on the worker thread; must not block for long.
  std::function<void(const std::string&)> log;
};

// One registry entry.
struct RegistryEntry {
  int64_t since_ms = 0;
  uint64_t tunnel_id = 0;
  std::string node;
  bool verified = false;  // the key is a verified robot's identity
  bool operator==(const RegistryEntry&) const = default;
};
inline constexpr char kVerifiedMark[] = "verified";
std::string FormatEntry(const RegistryEntry& entry);
// The entry in `value`; nullopt unless it is "<since_ms> <tunnel> <node>",
// or "<since_ms> <tunnel> <node> verified" for a verified robot, with
// since_ms and tunnel whole numbers in range (since_ms not negative) and
// node 1 to kMaxNodeBytes bytes of printable ASCII without spaces.
std::optional<RegistryEntry> ParseEntry(std::string_view value);
inline constexpr std::size_t kMaxNodeBytes = 300;
// Robot keys longer than this are not read from Redis (a robot's name
// arrives in its gRPC metadata, at most 8 KiB by default).
inline constexpr std::size_t kMaxKeyBytes = 8192;
// How far in the future (by Redis's clock in a claim, by this node's in a
// lookup) an entry's start time may be and still count.
inline constexpr int64_t kFutureSlackMs = 60000;

// The entries found, by robot key; or an error (Redis unreachable, the queue
// full, the registry stopping).
struct RegistryResult {
  bool ok = false;
  std::string error;
  std::map<std::string, RegistryEntry> entries;
};
// Runs on the worker thread (or at once on the caller's thread when the
// request is refused), with no lock held; must not block.
using RegistryDone = std::function<void(RegistryResult)>;

// The registry as the fleet reads it (see fleet.h): where robots are, and
// whether this node holds them. Thread safety: every method may be called
// from any thread and never blocks.
class RegistryView {
 public:
  virtual ~RegistryView() = default;
  // The entries of these keys (absent keys are left out), to route a call.
  virtual void Lookup(std::vector<std::string> keys, RegistryDone done) = 0;
  // The same for the robots' directory, apart from the routing lookups.
  virtual void DirectoryLookup(std::vector<std::string> keys, RegistryDone done) = 0;
  // Every entry, up to a limit, for the robots' directory.
  virtual void List(RegistryDone done) = 0;
  // Whether this node's last write of `key` took it (so the robot is here
  // as far as the fleet knows).
  virtual bool HeldHere(const std::string& key) const = 0;
  // Whether the registry's store is reachable now.
  virtual bool connected() const = 0;
};

class Registry final : public RegistryView {
 public:
  // Starts the worker; `claims` gives the keys this node holds and is called
  // on the worker thread only (with no registry lock held). Never blocks:
  // the connection is made by the worker.
  static std::unique_ptr<Registry> Start(RegistryOptions options,
                                         std::function<std::vector<KeyClaim>()> claims);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Stops the worker: deletes this node's entries when Redis is there (within
  // io_timeout per command), fails the requests still queued, joins. From
  // then on every request fails at once. Idempotent; blocks until done.
  void Stop() EXCLUDES(mu_);
  ~Registry() override;

  // The claims changed: the worker writes the difference soon. Never blocks.
  void SyncSoon() EXCLUDES(mu_);

  // The entries of these keys (absent keys are left out): on the claims'
  // worker for Lookup, on the directory's for DirectoryLookup. Never blocks.
  void Lookup(std::vector<std::string> keys, RegistryDone done) override EXCLUDES(mu_);
  void DirectoryLookup(std::vector<std::string> keys, RegistryDone done) override EXCLUDES(mu_);
  // Every entry, up to list_limit, on the directory's worker. Never blocks.
  void List(RegistryDone done) override EXCLUDES(mu_);

  // Whether this node's last write of `key` took it (so the robot is here
  // as far as the fleet knows). Never blocks.
  bool HeldHere(const std::string& key) const override EXCLUDES(mu_);
  // Whether the worker's connection to Redis is up. Never blocks.
  bool connected() const override EXCLUDES(mu_);
  // Counts of what the worker did, for tests and logs.
  struct Stats {
    uint64_t connects = 0;        // connections made (the first one included)
    uint64_t claims_written = 0;  // claims written and released, refreshes included
    uint64_t lists = 0;           // listings read (List)
  };
  Stats stats() const EXCLUDES(mu_);

 private:
  struct Request {
    std::optional<std::vector<std::string>> keys;  // nullopt: List
    RegistryDone done;
  };

  Registry(RegistryOptions options, std::function<std::vector<KeyClaim>()> claims);
  // Queues a request for the claims' worker (or the directory's), or
  // answers it at once with the reason it cannot be served.
  void Enqueue(Request request, bool directory) EXCLUDES(mu_);
  void Run() EXCLUDES(mu_);
  void RunDirectory() EXCLUDES(mu_);
  // Worker thread only, below.
  bool EnsureConnected();
  void Disconnect();
  // The answer to one request; a result with ok false and an empty error
  // when the connection failed (the caller drops it).
  // Either worker, on its own connection:
  RegistryResult Serve(RedisConnection& redis, const Request& request);
  // The keys under options_.prefix, by SCAN; false with `error` set for a
  // reply that breaks the rules, or empty for a failed connection.
  bool ScanKeys(RedisConnection& redis, std::vector<std::string>* keys, std::string* error);
  // A connection to Redis, authenticated when a password is set; null when
  // none could be made (logged, rate-limited).
  std::unique_ptr<RedisConnection> Connect();
  // Serves a batch of requests; false when the connection failed.
  bool ServeAll(RedisConnection& redis, std::deque<Request>* requests);
  // Log a reply that broke the rules, and an entry that does not parse
  // (each rate-limited).
  void OddReply(const std::string& what);
  void OddEntry(const std::string& what);
  // Writes new and changed claims (every claim when `refresh_all`), deletes
  // those gone. False on a Redis error.
  bool Sync(bool refresh_all);
  bool Ping();
  void ReleaseAll();

  const RegistryOptions options_;
  const std::function<std::vector<KeyClaim>()> claims_;

  mutable base::Mutex mu_;
  base::CondVar wake_;            // a request, a sync or the stop
  base::CondVar wake_directory_;  // a directory request or the stop
  bool stopping_ GUARDED_BY(mu_) = false;
  bool sync_wanted_ GUARDED_BY(mu_) = false;
  std::deque<Request> queue_ GUARDED_BY(mu_);
  std::deque<Request> directory_queue_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  std::set<std::string> held_ GUARDED_BY(mu_);  // keys whose last write took them
  Stats stats_ GUARDED_BY(mu_);

  RateLimitedLog odd_replies_;
  RateLimitedLog odd_entries_;
  RateLimitedLog failed_connects_;

  // The worker's own state.
  std::unique_ptr<RedisConnection> redis_;
  std::map<std::string, std::string> written_;  // key -> value this node last wrote
  std::chrono::steady_clock::time_point next_connect_;

  std::once_flag stopped_;
  std::thread worker_;            // started last
  std::thread directory_worker_;  // with it
};

}  // namespace robotagent::robotcloud
