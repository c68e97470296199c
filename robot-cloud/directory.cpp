/*
 * Keeps connected robot tunnels under unique keys and answers lookups, record and claim queries
 * from them. Add files a tunnel, then arranges for Remove to run when the robot closes and for
 * Reflected to receive its service list. The tables share mu_: entries_ owns the entries by tunnel
 * id, by_key_ maps each key to an id, and named_ lists the ids that share a name, in order of
 * arrival. RekeyLocked decides which of those holds the plain name.
 */
#include "robot-cloud/directory.h"

#include <utility>

#include "robot-cloud/reflection_client.h"

namespace robotagent::robotcloud {

using base::MutexLock;

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Add calls weak_from_this, which needs the object to be owned by a shared_ptr.
std::shared_ptr<Directory> Directory::Create(DirectoryOptions options) {
  return std::shared_ptr<Directory>(new Directory(std::move(options)));
}

void Directory::Add(const std::shared_ptr<cloud::Tunnel>& tunnel) {
  if (tunnel->robot_closed()) return;
  const uint64_t id = tunnel->id();
  {
    MutexLock lock(mu_);
    if (entries_.count(id) != 0) return;  // added already
    Entry entry;
    entry.tunnel = tunnel;
    entry.verified = !tunnel->robot_identity().empty();
    entry.name = KeyName(tunnel->robot_identity(), tunnel->opening_metadata());
    entry.since_ms = NowMs();
    if (entry.name.empty()) {
      entry.key = TunnelKey(id, options_.node);
      by_key_[entry.key] = id;
      entries_.emplace(id, std::move(entry));
    } else {
      // The name is copied because entry is moved away next. The entry must be in entries_ before
      // rekeying, which looks up every id of the name there.
      const std::string name = entry.name;
      entries_.emplace(id, std::move(entry));
      named_[name].push_back(id);
      RekeyLocked(name);
    }
  }
  // Runs with mu_ released, so on_change may call methods that lock it. The same holds for a close
  // callback that runs Remove at once.
  Changed();
  // Weak, so that a pending callback does not keep the directory alive.
  std::weak_ptr<Directory> weak = weak_from_this();
  // Registered after the entry exists, so the removal always finds it; a
  // tunnel that closed meanwhile runs this at once.
  tunnel->OnRobotClosed([weak, id] {
    if (auto self = weak.lock()) self->Remove(id);
  });
  FetchReflectedServices(
      tunnel, options_.reflection_timeout,
      [weak, id](std::optional<std::vector<ReflectedService>> services, std::string /*error*/) {
        if (auto self = weak.lock()) self->Reflected(id, std::move(services));
      });
}

// Gives the name to its newest verified tunnel, or to the newest of all when none is verified; the
// others get tunnel keys. With unverified 1 and 2, 2 holds the name; if 1 is verified, it keeps
// it. Returns whether any key changed. The caller holds mu_.
bool Directory::RekeyLocked(const std::string& name) {
  bool changed = false;
  auto group = named_.find(name);
  if (group == named_.end()) {
    // The last tunnel of the name went: the name is free.
    auto held = by_key_.find(name);
    if (held != by_key_.end()) {
      by_key_.erase(held);
      changed = true;
    }
    return changed;
  }
  const auto& ids = group->second;
  // A robot that proved who it is keeps its name from any that did not.
  uint64_t holder = ids.back();
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (entries_.at(*it).verified) {
      holder = *it;
      break;
    }
  }
  for (const uint64_t id : ids) {
    Entry& entry = entries_.at(id);
    std::string key = id == holder ? name : TunnelKey(id, options_.node);
    if (entry.key == key) continue;
    if (!entry.key.empty()) {
      auto held = by_key_.find(entry.key);
      // Erased only while it still points at this tunnel, so a key that another tunnel has taken
      // over stays.
      if (held != by_key_.end() && held->second == id) by_key_.erase(held);
    }
    entry.key = std::move(key);
    by_key_[entry.key] = id;
    changed = true;
  }
  return changed;
}

void Directory::Remove(uint64_t tunnel_id) {
  {
    MutexLock lock(mu_);
    auto it = entries_.find(tunnel_id);
    if (it == entries_.end()) return;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    auto held = by_key_.find(entry.key);
    if (held != by_key_.end() && held->second == tunnel_id) by_key_.erase(held);
    if (!entry.name.empty()) {
      auto& ids = named_[entry.name];
      std::erase(ids, tunnel_id);
      // An empty list must go before rekeying, which reads ids.back() and takes a missing group to
      // mean that the name is free.
      if (ids.empty()) named_.erase(entry.name);
      RekeyLocked(entry.name);
    }
  }
  Changed();
}

// A failed fetch settles too, leaving reflected empty. An answer that arrives after removal is
// dropped.
void Directory::Reflected(uint64_t tunnel_id,
                          std::optional<std::vector<ReflectedService>> services) {
  MutexLock lock(mu_);
  auto it = entries_.find(tunnel_id);
  if (it == entries_.end()) return;
  it->second.reflection_settled = true;
  it->second.reflected = std::move(services);
}

void Directory::Changed() {
  if (options_.on_change) options_.on_change();
}

std::shared_ptr<cloud::Tunnel> Directory::Find(const std::string& key) const {
  MutexLock lock(mu_);
  auto held = by_key_.find(key);
  if (held == by_key_.end()) return nullptr;
  const auto& tunnel = entries_.at(held->second).tunnel;
  // A closed tunnel can still be listed until Remove has run.
  return tunnel->robot_closed() ? nullptr : tunnel;
}

std::string Directory::KeyOf(uint64_t tunnel_id) const {
  MutexLock lock(mu_);
  auto it = entries_.find(tunnel_id);
  return it == entries_.end() ? "" : it->second.key;
}

std::map<std::string, robot_tunnel::Robot> Directory::Records(
    const std::optional<std::vector<std::string>>& keys) const {
  std::map<std::string, robot_tunnel::Robot> records;
  MutexLock lock(mu_);
  auto add = [&](const Entry& entry) {
    records[entry.key] =
        MakeRobotRecord(entry.key, entry.tunnel->opening_metadata(), entry.reflected);
  };
  // No list means every robot, while an empty list yields none. Unknown keys are left out.
  if (keys) {
    for (const auto& key : *keys) {
      auto held = by_key_.find(key);
      if (held != by_key_.end()) add(entries_.at(held->second));
    }
  } else {
    for (const auto& [id, entry] : entries_) add(entry);
  }
  return records;
}

std::vector<KeyClaim> Directory::Claims() const {
  MutexLock lock(mu_);
  std::vector<KeyClaim> claims;
  claims.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) {
    // A verified robot that lost its name to a newer verified tunnel claims only its tunnel key,
    // and that claim does not count as verified.
    claims.push_back({.key = entry.key,
                      .since_ms = entry.since_ms,
                      .tunnel_id = id,
                      .verified = entry.verified && entry.key == entry.name});
  }
  return claims;
}

bool Directory::ReflectionSettled(uint64_t tunnel_id) const {
  MutexLock lock(mu_);
  auto it = entries_.find(tunnel_id);
  return it != entries_.end() && it->second.reflection_settled;
}

}  // namespace robotagent::robotcloud
