#include "robot-cloud/registry.h"

#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include <hiredis/hiredis.h>

namespace robotagent::robotcloud {

namespace {

using Clock = std::chrono::steady_clock;
using base::MutexLock;

// Writes the entry unless another node holds it with a newer tunnel.
// KEYS[1] key; ARGV: value, ttl ms, node, since ms. 1: written, 0: lost.
constexpr char kClaimScript[] = R"lua(
local current = redis.call('GET', KEYS[1])
if current and current ~= ARGV[1] then
  local since, node = string.match(current, '^(%d+) %d+ (.*)$')
  if since and node ~= ARGV[3] then
    local theirs, mine = tonumber(since), tonumber(ARGV[4])
    if theirs > mine or (theirs == mine and node > ARGV[3]) then return 0 end
  end
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 1
)lua";

// Deletes the entry if it is still the one this node wrote.
constexpr char kReleaseScript[] = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)lua";

// Commands sent before their replies are read.
constexpr std::size_t kBatch = 512;
constexpr auto kPingInterval = std::chrono::seconds(1);

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

timeval ToTimeval(std::chrono::milliseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return tv;
}

void Append(redisContext* redis, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  redisAppendCommandArgv(redis, static_cast<int>(argv.size()), argv.data(), lengths.data());
}

// The next reply; null on a connection error (then redis->err is set).
Reply NextReply(redisContext* redis) {
  void* reply = nullptr;
  if (redisGetReply(redis, &reply) != REDIS_OK) return nullptr;
  return Reply(static_cast<redisReply*>(reply));
}

// Sends the commands in batches and hands each reply to `take`. False on a
// connection error.
bool RunPipelined(redisContext* redis, const std::vector<std::vector<std::string>>& commands,
                  const std::function<void(std::size_t, redisReply*)>& take) {
  for (std::size_t start = 0; start < commands.size(); start += kBatch) {
    const std::size_t end = std::min(commands.size(), start + kBatch);
    for (std::size_t i = start; i < end; ++i) Append(redis, commands[i]);
    for (std::size_t i = start; i < end; ++i) {
      Reply reply = NextReply(redis);
      if (reply == nullptr) return false;
      take(i, reply.get());
    }
  }
  return true;
}

}  // namespace

std::string FormatEntry(const RegistryEntry& entry) {
  return std::to_string(entry.since_ms) + " " + std::to_string(entry.tunnel_id) + " " + entry.node;
}

std::optional<RegistryEntry> ParseEntry(const std::string& value) {
  RegistryEntry entry;
  const char* pos = value.data();
  const char* end = value.data() + value.size();
  auto [after_since, e1] = std::from_chars(pos, end, entry.since_ms);
  if (e1 != std::errc() || after_since == end || *after_since != ' ') return std::nullopt;
  auto [after_id, e2] = std::from_chars(after_since + 1, end, entry.tunnel_id);
  if (e2 != std::errc() || after_id == end || *after_id != ' ') return std::nullopt;
  entry.node.assign(after_id + 1, end);
  if (entry.node.empty()) return std::nullopt;
  return entry;
}

std::unique_ptr<Registry> Registry::Start(RegistryOptions options,
                                          std::function<std::vector<KeyClaim>()> claims) {
  std::unique_ptr<Registry> registry(new Registry(std::move(options), std::move(claims)));
  registry->worker_ = std::thread([r = registry.get()] { r->Run(); });
  return registry;
}

Registry::Registry(RegistryOptions options, std::function<std::vector<KeyClaim>()> claims)
    : options_(std::move(options)), claims_(std::move(claims)), next_connect_(Clock::now()) {}

Registry::~Registry() { Stop(); }

void Registry::Stop() {
  std::call_once(stopped_, [this] {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      wake_.NotifyAll();
    }
    worker_.join();
  });
}

void Registry::SyncSoon() {
  MutexLock lock(mu_);
  sync_wanted_ = true;
  wake_.NotifyAll();
}

void Registry::Lookup(std::vector<std::string> keys, RegistryDone done) {
  Enqueue({.keys = std::move(keys), .done = std::move(done)});
}

void Registry::List(RegistryDone done) { Enqueue({.keys = std::nullopt, .done = std::move(done)}); }

void Registry::Enqueue(Request request) {
  std::string refused;
  {
    MutexLock lock(mu_);
    if (stopping_) {
      refused = "the registry is stopping";
    } else if (!connected_) {
      refused = "the registry (Redis) is not reachable";
    } else if (queue_.size() >= options_.queue_limit) {
      refused = "the registry is busy";
    } else {
      queue_.push_back(std::move(request));
      wake_.NotifyAll();
      return;
    }
  }
  request.done(RegistryResult{.ok = false, .error = refused, .entries = {}});
}

bool Registry::HeldHere(const std::string& key) const {
  MutexLock lock(mu_);
  return held_.count(key) != 0;
}

bool Registry::connected() const {
  MutexLock lock(mu_);
  return connected_;
}

Registry::Stats Registry::stats() const {
  MutexLock lock(mu_);
  return stats_;
}

void Registry::Run() {
  const auto refresh_every =
      std::max<std::chrono::milliseconds>(options_.ttl / 3, std::chrono::milliseconds(100));
  auto next_refresh = Clock::now();
  auto next_ping = Clock::now() + kPingInterval;
  for (;;) {
    std::deque<Request> requests;
    bool sync = false;
    {
      MutexLock lock(mu_);
      for (;;) {
        if (stopping_ || !queue_.empty() || sync_wanted_) break;
        auto wake_at = std::min(next_refresh, next_ping);
        if (redis_ == nullptr) wake_at = std::min(wake_at, next_connect_);
        if (Clock::now() >= wake_at) break;
        wake_.WaitUntil(mu_, wake_at);
      }
      if (stopping_) break;
      requests.swap(queue_);
      sync = sync_wanted_;
      sync_wanted_ = false;
    }

    const bool was_connected = redis_ != nullptr;
    const bool up = EnsureConnected();
    if (!up) {
      for (auto& request : requests) {
        request.done(
            {.ok = false, .error = "the registry (Redis) is not reachable", .entries = {}});
      }
      continue;
    }
    bool failed = false;
    for (auto& request : requests) {
      RegistryResult result = failed ? RegistryResult{} : Serve(request);
      if (!result.ok && result.error.empty()) {
        failed = true;
        result.error = "the registry (Redis) did not answer";
      }
      request.done(std::move(result));
    }
    const auto now = Clock::now();
    const bool refresh = !was_connected || now >= next_refresh;
    if (!failed && (sync || refresh)) {
      failed = !Sync(refresh);
      if (refresh) next_refresh = now + refresh_every;
    }
    if (!failed && requests.empty() && !sync && !refresh && now >= next_ping) failed = !Ping();
    if (now >= next_ping) next_ping = now + kPingInterval;
    if (failed) Disconnect();
  }
  if (redis_ != nullptr) ReleaseAll();
  Disconnect();
  std::deque<Request> left;
  {
    MutexLock lock(mu_);
    left.swap(queue_);
  }
  for (auto& request : left) {
    request.done({.ok = false, .error = "the registry is stopping", .entries = {}});
  }
}

bool Registry::EnsureConnected() {
  if (redis_ != nullptr && redis_->err == 0) return true;
  Disconnect();
  const auto now = Clock::now();
  if (now < next_connect_) return false;
  next_connect_ = now + options_.reconnect_interval;
  redisContext* redis = redisConnectWithTimeout(options_.redis_host.c_str(), options_.redis_port,
                                                ToTimeval(options_.io_timeout));
  if (redis == nullptr) return false;
  if (redis->err != 0 || redisSetTimeout(redis, ToTimeval(options_.io_timeout)) != REDIS_OK) {
    redisFree(redis);
    return false;
  }
  redisEnableKeepAlive(redis);
  redis_ = redis;
  if (options_.log) {
    options_.log("registry: connected to Redis at " + options_.redis_host + ":" +
                 std::to_string(options_.redis_port) + "; writing this node's robots");
  }
  // What Redis holds is unknown now (it may have restarted empty): every
  // claim is written again by the sync that follows.
  written_.clear();
  MutexLock lock(mu_);
  connected_ = true;
  ++stats_.connects;
  return true;
}

void Registry::Disconnect() {
  if (redis_ != nullptr) {
    if (options_.log && redis_->err != 0) {
      options_.log(std::string("registry: lost Redis (") + redis_->errstr +
                   "); reconnecting every " + std::to_string(options_.reconnect_interval.count()) +
                   " ms");
    }
    redisFree(redis_);
    redis_ = nullptr;
  }
  MutexLock lock(mu_);
  connected_ = false;
  held_.clear();
}

RegistryResult Registry::Serve(const Request& request) {
  RegistryResult result;
  std::vector<std::string> keys;
  if (request.keys) {
    keys = *request.keys;
  } else {
    // SCAN until the cursor comes back to 0, bounded by list_limit.
    std::string cursor = "0";
    const std::size_t max_rounds = options_.list_limit / 100 + 100;
    for (std::size_t round = 0; round < max_rounds; ++round) {
      Append(redis_, {"SCAN", cursor, "MATCH", options_.prefix + "*", "COUNT", "1000"});
      Reply reply = NextReply(redis_);
      if (reply == nullptr) return result;
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
        result.error = "unexpected SCAN reply from Redis";
        return result;
      }
      cursor.assign(reply->element[0]->str, reply->element[0]->len);
      const redisReply* names = reply->element[1];
      for (std::size_t i = 0; i < names->elements && keys.size() < options_.list_limit; ++i) {
        std::string name(names->element[i]->str, names->element[i]->len);
        keys.push_back(name.substr(options_.prefix.size()));
      }
      if (cursor == "0" || keys.size() >= options_.list_limit) break;
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  std::vector<std::vector<std::string>> commands;
  for (const auto& key : keys) commands.push_back({"GET", options_.prefix + key});
  const bool ok = RunPipelined(redis_, commands, [&](std::size_t i, redisReply* reply) {
    if (reply->type != REDIS_REPLY_STRING) return;
    if (auto entry = ParseEntry(std::string(reply->str, reply->len))) {
      result.entries[keys[i]] = std::move(*entry);
    }
  });
  result.ok = ok;
  return result;
}

bool Registry::Sync(bool refresh_all) {
  std::map<std::string, std::string> wanted;
  std::map<std::string, int64_t> since;
  for (const auto& claim : claims_()) {
    wanted[claim.key] = FormatEntry(
        {.since_ms = claim.since_ms, .tunnel_id = claim.tunnel_id, .node = options_.node});
    since[claim.key] = claim.since_ms;
  }
  std::vector<std::vector<std::string>> commands;
  std::vector<std::pair<std::string, bool>> targets;  // key, is a claim (else a release)
  const std::string ttl = std::to_string(options_.ttl.count());
  for (const auto& [key, value] : wanted) {
    auto it = written_.find(key);
    if (!refresh_all && it != written_.end() && it->second == value) continue;
    commands.push_back({"EVAL", kClaimScript, "1", options_.prefix + key, value, ttl, options_.node,
                        std::to_string(since[key])});
    targets.emplace_back(key, true);
  }
  for (const auto& [key, value] : written_) {
    if (wanted.count(key) != 0) continue;
    commands.push_back({"EVAL", kReleaseScript, "1", options_.prefix + key, value});
    targets.emplace_back(key, false);
  }
  if (commands.empty()) return true;
  std::vector<std::pair<std::string, bool>> held;  // key, now held here
  const bool ok = RunPipelined(redis_, commands, [&](std::size_t i, redisReply* reply) {
    const auto& [key, claim] = targets[i];
    if (claim) {
      written_[key] = wanted[key];
      held.emplace_back(key, reply->type == REDIS_REPLY_INTEGER && reply->integer == 1);
    } else {
      written_.erase(key);
      held.emplace_back(key, false);
    }
  });
  MutexLock lock(mu_);
  for (const auto& [key, here] : held) {
    if (here) {
      held_.insert(key);
    } else {
      held_.erase(key);
    }
  }
  stats_.claims_written += held.size();
  return ok;
}

bool Registry::Ping() {
  Append(redis_, {"PING"});
  return NextReply(redis_) != nullptr;
}

void Registry::ReleaseAll() {
  std::vector<std::vector<std::string>> commands;
  for (const auto& [key, value] : written_) {
    commands.push_back({"EVAL", kReleaseScript, "1", options_.prefix + key, value});
  }
  RunPipelined(redis_, commands, [](std::size_t, redisReply*) {});
  written_.clear();
}

}  // namespace robotagent::robotcloud
