/*
 * Finds the tunnel or node that should take a call, and answers the directory methods about
 * robots. Resolve yields a Route holding a local tunnel, another node's name or a refusal,
 * consulting the registry where this node cannot decide alone. Answer replies from the local
 * directory or through GatherFleet, which learns the owners from the registry, asks their nodes
 * and merges the records in a Gather. ListRobots goes through AnswerList, where one refresh serves
 * the queries that arrive meanwhile. Forwarded calls are settled on this node. Callbacks hold raw
 * pointers into the Fleet, so it must outlive them.
 */
#include "robot-cloud/fleet.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "cloud/robot_tunnel.pb.h"
#include "robot-cloud/log_text.h"
#include "robot-cloud/robots.h"

namespace robotagent::robotcloud {

namespace {

using base::MutexLock;
using Clock = std::chrono::steady_clock;
using Done = std::function<void(grpc::Status, std::string)>;
using Records = std::map<std::string, robot_tunnel::Robot>;

// Handed to the RateLimitedLog that the refusals in Answer and AnswerList share.
constexpr auto kRefusalLogPeriod = std::chrono::seconds(10);

enum class Kind { kStatus, kServices, kList };

// For kList the keys stay empty, and the functions below then take the query to mean every robot.
struct Query {
  Kind kind = Kind::kList;
  std::vector<std::string> keys;  // requested, without repeats, in order
};

// Strips the service prefix and matches the rest exactly. nullopt covers both another service and
// an unknown method of this one; Answer turns it into UNIMPLEMENTED.
std::optional<Kind> KindOf(const std::string& method) {
  if (!method.starts_with(kRobotServicePrefix)) return std::nullopt;
  const std::string name = method.substr(std::char_traits<char>::length(kRobotServicePrefix));
  if (name == "GetRobotsStatus") return Kind::kStatus;
  if (name == "GetRobotsServices") return Kind::kServices;
  if (name == "ListRobots") return Kind::kList;
  return std::nullopt;
}

// The request parsed; a status for a bad one.
grpc::Status ParseQuery(Kind kind, const std::string& bytes, std::size_t max_keys, Query* query) {
  query->kind = kind;
  google::protobuf::RepeatedPtrField<std::string> keys;
  bool parsed = false;
  if (kind == Kind::kStatus) {
    robot_tunnel::GetRobotsStatusRequest request;
    parsed = request.ParseFromString(bytes);
    keys = request.robot_keys();
  } else if (kind == Kind::kServices) {
    robot_tunnel::GetRobotsServicesRequest request;
    parsed = request.ParseFromString(bytes);
    keys = request.robot_keys();
  } else {
    robot_tunnel::ListRobotsRequest request;
    parsed = request.ParseFromString(bytes);
  }
  if (!parsed)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the request does not parse");
  // The limit applies before repeats are dropped, so with max_keys at 2 a request for a, a, a is
  // refused although it names one robot. A list request has no keys and passes.
  if (static_cast<std::size_t>(keys.size()) > max_keys) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "at most " + std::to_string(max_keys) + " robot keys per request");
  }
  std::set<std::string> seen;
  for (const auto& key : keys) {
    // insert reports true only for a key's first appearance, so b, a, b becomes b, a and the
    // caller's order is kept.
    if (seen.insert(key).second) query->keys.push_back(key);
  }
  return grpc::Status::OK;
}

// Shapes the same records into the response type of the query's kind. Keys without a record are
// left out rather than reported as errors, and for the two keyed kinds records that were not
// requested are ignored.
std::string BuildResponse(const Query& query, const Records& robots) {
  if (query.kind == Kind::kStatus) {
    robot_tunnel::GetRobotsStatusResponse response;
    for (const auto& key : query.keys) {
      // Having a record is what counts as active; its contents are not looked at.
      if (robots.count(key) != 0) response.add_active_robot_keys(key);
    }
    return response.SerializeAsString();
  }
  if (query.kind == Kind::kServices) {
    robot_tunnel::GetRobotsServicesResponse response;
    for (const auto& key : query.keys) {
      if (auto it = robots.find(key); it != robots.end())
        (*response.mutable_robots())[key] = it->second;
    }
    return response.SerializeAsString();
  }
  robot_tunnel::ListRobotsResponse response;
  for (const auto& [key, robot] : robots) (*response.mutable_robots())[key] = robot;
  return response.SerializeAsString();
}

// Collects the records from this node and the others; answers once the
// last node has answered (or its call has ended).
class Gather : public std::enable_shared_from_this<Gather> {
 public:
  Gather(Query query, std::function<void(grpc::Status, std::string)> done)
      : query_(std::move(query)), done_(std::move(done)) {}

  // Must be called with the full number of sources before the first Add. Otherwise an early Add
  // could bring the count to zero and answer with part of the records.
  void Expect(int count) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    pending_ += count;
  }

  // Adds the records of one source, keeping only the keys in `allowed`
  // (nullopt: every key).
  void Add(Records records, const std::optional<std::set<std::string>>& allowed) EXCLUDES(mu_) {
    std::function<void(grpc::Status, std::string)> done;
    std::string response;
    {
      MutexLock lock(mu_);
      for (auto& [key, robot] : records) {
        // GatherFleet gives each key to one source, so the assignment does not overwrite another
        // source's record. The filter upholds this when a node returns keys it was not asked for.
        if (!allowed || allowed->count(key) != 0) robots_[key] = std::move(robot);
      }
      // With two other nodes Expect sets 3: the first two calls to Add return here, and the third
      // builds the response. A source with nothing to give must still call Add once.
      if (--pending_ > 0) return;
      response = BuildResponse(query_, robots_);
      done = std::move(done_);
    }
    // Runs after the lock is released, so the callback may take its time or take other locks
    // without holding up mu_.
    done(grpc::Status::OK, std::move(response));
  }

 private:
  const Query query_;
  base::Mutex mu_;
  // Moved out by the last Add, so it is called once.
  std::function<void(grpc::Status, std::string)> done_ GUARDED_BY(mu_);
  int pending_ GUARDED_BY(mu_) = 0;
  Records robots_ GUARDED_BY(mu_);
};

// The parts of the fleet a gathering uses; they outlive it (see fleet.h).
struct FleetParts {
  const Directory* directory;
  RegistryView* registry;
  NodeLinks* links;
  std::chrono::milliseconds node_timeout;
};

// Answers `query` for the whole fleet: the registry says which node holds
// which key, each other node is asked for its robots' records, and this
// node adds its own. Without the registry, this node's robots only.
void GatherFleet(const FleetParts& parts, const Query& query,
                 std::chrono::system_clock::time_point deadline, Done done) {
  // Holds its own copy of done, as with_owners does, because which of them will answer is not
  // known until the registry replies. nullopt asks the directory for all its robots.
  auto local_only = [parts, query, done]() {
    const auto records = parts.directory->Records(
        query.kind == Kind::kList ? std::nullopt
                                  : std::optional<std::vector<std::string>>(query.keys));
    done(grpc::Status::OK, BuildResponse(query, records));
  };
  const std::string self = parts.directory->node();
  auto with_owners = [parts, query, done, local_only, self, deadline](RegistryResult result) {
    if (!result.ok) {
      // Without the registry this node still answers for its own robots.
      local_only();
      return;
    }
    // Owner of each key: the registry's entry, and nothing else. A tunnel
    // key names a node too, but the key is the client's text: a node asks
    // only nodes the registry names.
    std::map<std::string, std::string> owner;
    for (const auto& [key, entry] : result.entries) owner[key] = entry.node;
    std::map<std::string, std::set<std::string>> by_node;  // other nodes' keys
    for (const auto& [key, node] : owner) {
      if (node == self) continue;
      // Registry entries for keys that were not requested are dropped here, so they cause no call
      // to another node.
      if (query.kind != Kind::kList &&
          std::find(query.keys.begin(), query.keys.end(), key) == query.keys.end()) {
        continue;
      }
      by_node[node].insert(key);
    }
    auto gather = std::make_shared<Gather>(query, done);
    // One for each other node plus one for this node. The count is set before the first call goes
    // out, so it does not matter how early a reply arrives.
    gather->Expect(1 + static_cast<int>(by_node.size()));
    // The nearer limit wins: with a node timeout of 2 seconds and 30 seconds left on the query, a
    // node gets 2 seconds. The cast gives the sum the clock's own time type, as std::min needs two
    // arguments of one type.
    const auto node_deadline = std::min(
        deadline,
        std::chrono::system_clock::now() +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(parts.node_timeout));
    for (const auto& [node, node_keys] : by_node) {
      // The services request is used for all three kinds, since its records hold what
      // BuildResponse needs, and a status answer merely tests for their presence.
      robot_tunnel::GetRobotsServicesRequest ask;
      for (const auto& key : node_keys) ask.add_robot_keys(key);
      const std::set<std::string> keys = node_keys;  // a copy the callback owns
      parts.links->Unary(node, std::string(kRobotServicePrefix) + "GetRobotsServices",
                         ask.SerializeAsString(), {}, node_deadline,
                         [gather, keys](grpc::Status status, std::string bytes) {
                           Records records;
                           robot_tunnel::GetRobotsServicesResponse answer;
                           // A failed call or an unreadable answer leaves the records empty but
                           // still reaches Add. The fleet's answer then lacks that node's robots
                           // instead of waiting forever or failing as a whole.
                           if (status.ok() && answer.ParseFromString(bytes)) {
                             for (auto& [key, robot] : *answer.mutable_robots()) {
                               records[key] = std::move(robot);
                             }
                           }
                           gather->Add(std::move(records), keys);
                         });
    }
    // This node's robots, but not those the registry gives to another node.
    auto records = parts.directory->Records(
        query.kind == Kind::kList ? std::nullopt
                                  : std::optional<std::vector<std::string>>(query.keys));
    // A robot the registry does not list at all is kept, so one that is connected here but not yet
    // registered still appears.
    std::erase_if(records, [&](const auto& record) {
      auto it = owner.find(record.first);
      return it != owner.end() && it->second != self;
    });
    // No key filter is needed, as the records were narrowed just above.
    gather->Add(std::move(records), std::nullopt);
  };
  if (query.kind == Kind::kList) {
    parts.registry->List(std::move(with_owners));
  } else {
    parts.registry->DirectoryLookup(query.keys, std::move(with_owners));
  }
}

}  // namespace

// A ListRobots answer reused while it is fresh, with the queries that wait
// for its refresh.
struct Listing {
  std::string response;  // a serialised ListRobotsResponse
  // Measured on the steady clock, so changes to the system time neither prolong nor cut short an
  // answer's life. It counts only once have is true.
  Clock::time_point fresh_until{};
  bool have = false;
  // True from the moment a query takes on the refresh until its result is stored; it keeps a
  // second refresh of the same listing from starting.
  bool refreshing = false;
  // Includes the query that started the refresh, which is answered along with the others.
  std::vector<Done> waiting;
};

// The mutable state behind Fleet's const methods, which reach it through a pointer. One mutex
// guards both listings and the count of gatherings.
struct Fleet::DirectoryLoad {
  explicit DirectoryLoad(std::function<void(const std::string&)> log)
      : refusals(kRefusalLogPeriod, std::move(log)) {}
  base::Mutex mu;
  Listing fleet_listing GUARDED_BY(mu);
  Listing local_listing GUARDED_BY(mu);  // for forwarded queries
  // Keyed queries now asking other nodes. Listing refreshes are not counted, as each listing has
  // at most one under way.
  std::size_t gathering GUARDED_BY(mu) = 0;
  RateLimitedLog refusals;
};

// load_ reads the member options_, because the parameter has already been moved from. Members are
// initialised in the order the class declares them, so options_ has to be declared before load_.
Fleet::Fleet(cloud::CloudPeer& peer, std::shared_ptr<Directory> directory, RegistryView* registry,
             NodeLinks* links, FleetOptions options)
    : peer_(peer),
      directory_(std::move(directory)),
      registry_(registry),
      links_(links),
      options_(std::move(options)),
      load_(std::make_unique<DirectoryLoad>(options_.log)) {}

// Defined here because destroying the unique_ptr needs the complete DirectoryLoad, which only this
// file defines.
Fleet::~Fleet() = default;

// Tries the selector as an exact directory key first, then as something to match among the peer's
// robots. Exactly one match gives a route; none or several leave the tunnel null and set an
// UNAVAILABLE refusal that tells the caller how to choose. A null directory just skips the first
// step.
Route RouteToLocalRobot(cloud::CloudPeer& peer, const Directory* directory,
                        const std::optional<std::string>& selector) {
  Route route;
  if (selector && directory != nullptr) {
    if (auto tunnel = directory->Find(*selector)) {
      route.tunnel = std::move(tunnel);
      route.label = Label(*route.tunnel);
      return route;
    }
  }
  auto robots = MatchingRobots(peer, selector);
  if (robots.size() == 1) {
    route.tunnel = robots.front();
    route.label = Label(*route.tunnel);
    return route;
  }
  std::string why;
  if (selector) {
    // Two matches for arm, for example, give "2 connected robots are named arm; name one by its
    // number (#N)".
    why = robots.empty() ? "no connected robot is named " + *selector
                         : std::to_string(robots.size()) + " connected robots are named " +
                               *selector + "; name one by its number (#N)";
  } else {
    why = robots.empty() ? "no robot is connected"
                         : std::to_string(robots.size()) +
                               " robots are connected; name one with the request metadata \"" +
                               kRobotKey + "\" (#N, hostname or robotname)";
  }
  route.refusal = grpc::Status(grpc::StatusCode::UNAVAILABLE, why);
  return route;
}

// Calls done with a route in each case, either at once or from the registry's callback. A selector
// that parses as a tunnel key is bound to the node it names; other selectors may be looked up
// across the fleet.
void Fleet::Resolve(const std::optional<std::string>& selector, bool forwarded,
                    std::function<void(Route)> done) const {
  if (!selector) {
    done(LocalRoute(selector));
    return;
  }
  if (auto parts = ParseTunnelKey(*selector)) {
    if (parts->node == directory_->node()) {
      // The key names this node, so its tunnel number is enough: id 7 becomes the selector #7.
      done(LocalRoute("#" + std::to_string(parts->tunnel_id)));
      return;
    }
    auto refuse = [selector, done](const std::string& why) {
      done(Route{
          .tunnel = nullptr,
          .node = "",
          .refusal = grpc::Status(grpc::StatusCode::UNAVAILABLE, "robot " + *selector + " " + why),
          .label = *selector});
    };
    // A forwarded call is refused rather than sent on, so two nodes with differing views cannot
    // pass it back and forth.
    if (forwarded || registry_ == nullptr || links_ == nullptr) {
      refuse("is not on node " + directory_->node());
      return;
    }
    // The node in the key is the client's text: it is dialled only when the
    // registry's entry for this very key names it.
    registry_->Lookup(
        {*selector}, [selector, node = parts->node, refuse, done](RegistryResult result) {
          if (!result.ok) {
            refuse("is not here, and the fleet's registry cannot say where it is: " + result.error);
            return;
          }
          auto it = result.entries.find(*selector);
          if (it == result.entries.end() || it->second.node != node) {
            refuse("is not in the fleet's registry");
            return;
          }
          done(Route{.tunnel = nullptr, .node = node, .refusal = {}, .label = *selector});
        });
    return;
  }
  const bool here = directory_->Find(*selector) != nullptr;
  // A robot found here is used without a lookup if the registry view says it is held here, or if
  // the registry is not connected. When connected but not held here, another node may own the key,
  // so the lookup decides.
  if (forwarded || registry_ == nullptr || links_ == nullptr ||
      (here && (registry_->HeldHere(*selector) || !registry_->connected()))) {
    done(LocalRoute(selector));
    return;
  }
  const std::string self = directory_->node();
  registry_->Lookup(
      {*selector}, [this, selector, self, done = std::move(done)](RegistryResult result) {
        if (result.ok) {
          auto it = result.entries.find(*selector);
          if (it != result.entries.end() && it->second.node != self) {
            done(Route{.tunnel = nullptr,
                       .node = it->second.node,
                       .refusal = {},
                       .label = *selector + " on node " + it->second.node});
            return;
          }
        }
        // Reached when the lookup failed, found no entry or named this node. A robot that is
        // connected here is still used after a failed lookup.
        Route route = LocalRoute(selector);
        if (!result.ok && route.tunnel == nullptr) {
          // Not here, and where else is unknown: say why.
          route.refusal =
              grpc::Status(grpc::StatusCode::UNAVAILABLE,
                           route.refusal.error_message() +
                               "; the fleet's registry cannot say where it is: " + result.error);
        }
        done(std::move(route));
      });
}

void Fleet::Answer(const std::string& method, const std::string& request, bool forwarded,
                   std::chrono::system_clock::time_point deadline,
                   std::function<void(grpc::Status, std::string)> done) const {
  auto kind = KindOf(method);
  if (!kind) {
    done(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no method " + method), "");
    return;
  }
  Query query;
  if (auto status = ParseQuery(*kind, request, options_.max_keys, &query); !status.ok()) {
    done(status, "");
    return;
  }
  // When false, the answer covers this node's robots only: for forwarded queries, and where there
  // is no registry or no links.
  const bool fleet_wide = !forwarded && registry_ != nullptr && links_ != nullptr;
  if (query.kind == Kind::kList) {
    AnswerList(!fleet_wide, std::move(done));
    return;
  }
  if (!fleet_wide) {
    done(grpc::Status::OK, BuildResponse(query, directory_->Records(query.keys)));
    return;
  }
  {
    MutexLock lock(load_->mu);
    // The check and the increment share one lock, so concurrent queries cannot both take the last
    // place. With a limit of 8, the ninth is refused while eight are gathering.
    if (load_->gathering >= options_.max_gathering) {
      load_->refusals.Add("directory: refused " + LogText(method) + ": " +
                          std::to_string(load_->gathering) + " queries already ask other nodes");
      done(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "the directory is busy: " + std::to_string(options_.max_gathering) +
                            " queries ask other nodes already; try again"),
           "");
      return;
    }
    ++load_->gathering;
  }
  GatherFleet({directory_.get(), registry_, links_, options_.node_timeout}, query, deadline,
              [load = load_.get(), done = std::move(done)](grpc::Status status, std::string bytes) {
                {
                  MutexLock lock(load->mu);
                  // Gives back the place taken before GatherFleet. That happens before done runs,
                  // so a slow callback does not keep it occupied.
                  --load->gathering;
                }
                done(std::move(status), std::move(bytes));
              });
}

void Fleet::AnswerList(bool local, Done done) const {
  std::string response;
  bool fresh = false;
  {
    MutexLock lock(load_->mu);
    // The two scopes are cached apart; sharing one listing would give forwarded queries the
    // fleet's robots, or clients this node's alone.
    Listing& listing = local ? load_->local_listing : load_->fleet_listing;
    if (listing.have && Clock::now() < listing.fresh_until) {
      response = listing.response;
      fresh = true;
    } else if (listing.waiting.size() >= options_.max_listing_waiters) {
      load_->refusals.Add(
          "directory: refused ListRobots: " + std::to_string(listing.waiting.size()) +
          " queries already wait for the listing");
      done(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "the directory is busy: " + std::to_string(options_.max_listing_waiters) +
                            " queries wait for the listing already; try again"),
           "");
      return;
    } else {
      // Joining the queue comes before the check for a running refresh, so the starter is queued
      // as well. From here done has been moved away, and the answer must come through waiting.
      listing.waiting.push_back(std::move(done));
      if (listing.refreshing) return;  // the refresh under way answers it
      listing.refreshing = true;
    }
  }
  if (fresh) {
    done(grpc::Status::OK, std::move(response));
    return;
  }
  // This query refreshes the listing; those that come meanwhile wait for it.
  auto refreshed = [load = load_.get(), local, ttl = options_.listing_ttl](grpc::Status status,
                                                                           std::string bytes) {
    std::vector<Done> waiting;
    {
      MutexLock lock(load->mu);
      Listing& listing = local ? load->local_listing : load->fleet_listing;
      // Cleared on failure too; otherwise later queries would join the queue with no refresh to
      // answer them.
      listing.refreshing = false;
      if (status.ok()) {
        listing.response = bytes;
        listing.have = true;
        // The lifetime starts when the result arrives, not when the refresh began, so a slow
        // gathering does not use it up.
        listing.fresh_until = Clock::now() + ttl;
      }
      // Empties the queue under the lock, and the answers go out after it is released. A query
      // arriving after the swap finds the fresh listing or starts a new refresh.
      waiting.swap(listing.waiting);
    }
    for (auto& answer : waiting) answer(status, bytes);
  };
  const Query list{.kind = Kind::kList, .keys = {}};
  if (local) {
    // The local listing needs no other node, so the refresh completes within this call.
    refreshed(grpc::Status::OK, BuildResponse(list, directory_->Records(std::nullopt)));
    return;
  }
  // The refresh is shared: it keeps to the node timeout, not to the deadline
  // of the query that happened to start it.
  GatherFleet({directory_.get(), registry_, links_, options_.node_timeout}, list,
              std::chrono::system_clock::time_point::max(), std::move(refreshed));
}

}  // namespace robotagent::robotcloud
