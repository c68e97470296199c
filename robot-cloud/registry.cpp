/*
 * Publishes in Redis which robots' keys this node holds, and answers lookups and listings of such
 * entries from all nodes. Callers queue requests under mu_; two worker threads take whole queues
 * and run the callbacks with the lock released. The main worker owns redis_ and written_: it
 * serves lookups, syncs claims, pings and reconnects, while the directory worker has a connection
 * of its own, so that long listings do not hold up lookups. Claims and releases are Lua scripts,
 * so that comparing and writing an entry is one atomic step in Redis. Stop joins both workers, and
 * the main one releases its entries first.
 */
#include "robot-cloud/registry.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <utility>

#include <hiredis/hiredis.h>

#include "robot-cloud/metrics.h"

namespace robotagent::robotcloud {

namespace {

using Clock = std::chrono::steady_clock;
using base::MutexLock;

// Writes the entry unless another node holds it with a newer tunnel, or
// holds it for a verified robot while this claim is not verified (a
// verified claim takes an unverified entry whatever its age). An entry that
// starts later than Redis's clock plus ARGV[6] ms came from no live tunnel
// and is overwritten, verified or not.
// KEYS[1] key; ARGV: value, ttl ms, node, since ms, verified ("1" or "0"),
// slack ms. 1: written, 0: lost.
constexpr char kClaimScript[] = R"lua(
local current = redis.call('GET', KEYS[1])
if current and current ~= ARGV[1] then
  local since, node, mark = string.match(current, '^(%d+) %d+ (%S+) ?(%a*)$')
  if since and node ~= ARGV[3] then
    local theirs, mine = tonumber(since), tonumber(ARGV[4])
    local time = redis.call('TIME')
    local now = tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
    if theirs <= now + tonumber(ARGV[6]) then
      local theirs_verified, mine_verified = mark == 'verified', ARGV[5] == '1'
      if theirs_verified and not mine_verified then return 0 end
      if theirs_verified == mine_verified and
         (theirs > mine or (theirs == mine and node > ARGV[3])) then
        return 0
      end
    end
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
// The main worker pings when a round had nothing else to do, so that a dead connection is noticed
// while idle.
constexpr auto kPingInterval = std::chrono::seconds(1);

// What one reply may make the node hold. A SCAN reply (COUNT 1000) holds
// about a thousand keys, and pipelined replies are read one at a time, so
// these are far above what Redis sends and far below what would hurt.
constexpr std::size_t kReplyObjects = 100000;
// Summed over all the strings and arrays of one reply, not a limit for each string.
constexpr std::size_t kReplyStringBytes = 16u << 20;
// Reads of the socket for one reply (hiredis reads up to 16 KiB at once:
// about 64 MiB on the wire), and its time, in io_timeouts.
constexpr int kReplyReads = 4096;
// With an io_timeout of 500 ms, a reply gets 2000 ms.
constexpr int kReplyTimeouts = 4;
// A listing holds at most this many bytes of keys and entries.
constexpr std::size_t kListBytes = 64u << 20;
// A SCAN cursor is a 64-bit number in decimal.
constexpr std::size_t kMaxCursorDigits = 20;
constexpr auto kOddReplyLogPeriod = std::chrono::seconds(10);

// Wall-clock time, because it is compared with start times written by other nodes; a steady clock
// has no epoch in common between machines.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// 1500 ms becomes 1 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return tv;
}

// Each text carries its article, since callers put it straight into a sentence such as "a SCAN
// cursor that is nil".
const char* TypeName(const redisReply* reply) {
  switch (reply->type) {
    case REDIS_REPLY_STRING:
      return "a string";
    case REDIS_REPLY_ARRAY:
      return "an array";
    case REDIS_REPLY_INTEGER:
      return "an integer";
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_STATUS:
      return "a status";
    case REDIS_REPLY_ERROR:
      return "an error";
    default:
      return "a reply of an unknown type";
  }
}

// The view points into the reply and must not outlive it. The length comes from hiredis, so bytes
// after a NUL are kept; replies without text give an empty view.
std::string_view Text(const redisReply* reply) {
  return reply->str == nullptr ? std::string_view() : std::string_view(reply->str, reply->len);
}

// What the reply being read holds so far; hiredis builds a reply through
// the functions below, which refuse objects past the bounds (the reader
// then fails with an out-of-memory error, and the connection is dropped).
// One per worker thread: each reads its own connection only.
struct ReplyBudget {
  std::size_t objects = 0;
  std::size_t string_bytes = 0;
  bool exceeded = false;
  bool Take(std::size_t bytes) {
    // The limits themselves are still allowed: object 100000 is taken and object 100001 refused.
    // The `exceeded` flag later tells such a refusal from a real lack of memory, which hiredis
    // reports the same way.
    if (++objects > kReplyObjects || (string_bytes += bytes) > kReplyStringBytes) {
      exceeded = true;
      return false;
    }
    return true;
  }
};
// hiredis's creation callbacks get no pointer to the connection's own data, so the budget reaches
// them through this variable. It is set while Next reads a reply and null otherwise, when nothing
// is limited.
thread_local ReplyBudget* reply_budget = nullptr;
// hiredis's own reply functions, which the bounded ones call: the table
// every context starts with, taken from the first one made.
std::atomic<const redisReplyObjectFunctions*> hiredis_functions{nullptr};

// Dereferences the stored table, so a RedisConnection must have been constructed before the first
// use.
const redisReplyObjectFunctions& Hiredis() { return *hiredis_functions.load(); }

bool TakeFromBudget(std::size_t bytes) {
  return reply_budget == nullptr || reply_budget->Take(bytes);
}

// Also builds status and error replies, which hiredis creates through the same function. A null
// result makes the reader fail.
void* BoundedString(const redisReadTask* task, char* str, size_t len) {
  return TakeFromBudget(len) ? Hiredis().createString(task, str, len) : nullptr;
}
// With 8-byte pointers, an array of 1000 costs one object and 8000 bytes; its elements are then
// charged one by one as they are created.
void* BoundedArray(const redisReadTask* task, int elements) {
  // The array's element pointers count as bytes.
  const std::size_t bytes = elements > 0 ? static_cast<std::size_t>(elements) * sizeof(void*) : 0;
  return TakeFromBudget(bytes) ? Hiredis().createArray(task, elements) : nullptr;
}
void* BoundedInteger(const redisReadTask* task, long long value) {
  return TakeFromBudget(0) ? Hiredis().createInteger(task, value) : nullptr;
}
// A nil has no bytes but still costs an object, so a huge array of nils is stopped as well.
void* BoundedNil(const redisReadTask* task) {
  return TakeFromBudget(0) ? Hiredis().createNil(task) : nullptr;
}
void FreeObject(void* object) { Hiredis().freeObject(object); }
// The initialisers are positional and must follow the field order of hiredis's struct.
redisReplyObjectFunctions bounded_functions = {BoundedString, BoundedArray, BoundedInteger,
                                               BoundedNil, FreeObject};

}  // namespace

// One connection to Redis through hiredis, used by one thread. Commands are
// appended and sent with the first read; every reply is read within the
// bounds above. Once a reply broke them, or the connection failed, it is
// broken (connected() false) and must be closed.
class RedisConnection {
 public:
  // Takes ownership of the context, which must be non-null and fresh from hiredis, with its reader
  // still using hiredis's own functions.
  RedisConnection(redisContext* redis, std::chrono::milliseconds io_timeout)
      : redis_(redis), io_timeout_(io_timeout) {
    const redisReplyObjectFunctions* none = nullptr;
    // Succeeds for the first connection and leaves the pointer alone afterwards. It must come
    // before the next line: storing bounded_functions here would make the bounded functions call
    // themselves.
    hiredis_functions.compare_exchange_strong(none, redis_->reader->fn);
    redis_->reader->fn = &bounded_functions;
  }
  ~RedisConnection() { redisFree(redis_); }
  // A copy would free the same context twice.
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // A connection with the timeouts set; null with `error` otherwise.
  static std::unique_ptr<RedisConnection> Connect(const std::string& host, int port,
                                                  std::chrono::milliseconds io_timeout,
                                                  std::string* error) {
    redisContext* redis = redisConnectWithTimeout(host.c_str(), port, ToTimeval(io_timeout));
    if (redis == nullptr) {
      *error = "out of memory";
      return nullptr;
    }
    // A failed connect usually returns a context with err set rather than null, so the reason is
    // copied out before the context is freed.
    if (redis->err != 0 || redisSetTimeout(redis, ToTimeval(io_timeout)) != REDIS_OK) {
      *error = redis->errstr;
      redisFree(redis);
      return nullptr;
    }
    redisEnableKeepAlive(redis);
    return std::make_unique<RedisConnection>(redis, io_timeout);
  }

  // Covers both kinds of failure: a bound of this class that was broken, and an error hiredis
  // recorded itself.
  bool connected() const { return !broken_ && redis_->err == 0; }
  // Why the connection broke.
  std::string error() const { return broken_ ? why_ : std::string(redis_->errstr); }

  void Append(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    // hiredis formats the command into its output buffer during this call, so the pointers into
    // `args` need not live longer. Explicit lengths let values hold spaces or any other byte.
    redisAppendCommandArgv(redis_, static_cast<int>(argv.size()), argv.data(), lengths.data());
  }

  // The next reply (sending what was appended first); null once the
  // connection is broken.
  Reply Next() {
    // After a failure the remaining calls return at once without touching the socket.
    if (!connected()) return nullptr;
    ReplyBudget budget;
    reply_budget = &budget;
    void* reply = nullptr;
    const bool read = Read(&reply, budget);
    // The budget lives on this stack frame, so the pointer is cleared before any return.
    reply_budget = nullptr;
    if (!read) {
      if (reply != nullptr) freeReplyObject(reply);
      return nullptr;
    }
    return Reply(static_cast<redisReply*>(reply));
  }

 private:
  // redisGetReply, within the bounds.
  bool Read(void** reply, const ReplyBudget& budget) {
    // With pipelining, one read often brings several replies; those already buffered are taken
    // here without any socket call.
    if (redisGetReplyFromReader(redis_, reply) != REDIS_OK) return Failed(budget);
    if (*reply != nullptr) return true;
    int done = 0;
    // A write may send just part of the buffer; done turns 1 when all of it has gone out.
    while (done == 0) {
      if (redisBufferWrite(redis_, &done) != REDIS_OK) return Failed(budget);
    }
    // The socket's timeout applies to each read alone, so a peer that sends a few bytes at a time
    // would not trip it. This deadline covers the whole reply. It is checked between reads, so the
    // last read can run past it by up to one io_timeout.
    const auto deadline = Clock::now() + kReplyTimeouts * io_timeout_;
    for (int reads = 0; *reply == nullptr; ++reads) {
      if (reads >= kReplyReads || Clock::now() > deadline) {
        return Broken("a reply took more than " + std::to_string(kReplyReads) + " reads or " +
                      std::to_string(kReplyTimeouts * io_timeout_.count()) + " ms");
      }
      if (redisBufferRead(redis_) != REDIS_OK) return Failed(budget);
      // Leaves *reply null while the reply is still incomplete, which keeps the loop reading.
      if (redisGetReplyFromReader(redis_, reply) != REDIS_OK) return Failed(budget);
    }
    return true;
  }

  bool Failed(const ReplyBudget& budget) {
    // Checked first, because hiredis's own text for a refused object would speak of memory and
    // hide the bound.
    if (budget.exceeded) {
      return Broken("a reply held more than " + std::to_string(kReplyObjects) + " objects or " +
                    std::to_string(kReplyStringBytes) + " bytes");
    }
    return Broken(redis_->errstr[0] != '\0' ? redis_->errstr : "the connection failed");
  }
  // Returns false so that a caller can record the reason and fail in one statement. The stream may
  // have stopped in the middle of a reply, so the connection cannot be used again.
  bool Broken(std::string why) {
    broken_ = true;
    why_ = std::move(why);
    return false;
  }

  redisContext* const redis_;
  const std::chrono::milliseconds io_timeout_;
  bool broken_ = false;
  std::string why_;
};

namespace {

// Sends the commands in batches and hands each reply to `take`. False on a
// connection error (every reply of a batch is read otherwise, so the
// connection stays in step whatever `take` thinks of them).
bool RunPipelined(RedisConnection& redis, const std::vector<std::vector<std::string>>& commands,
                  const std::function<void(std::size_t, const redisReply&)>& take) {
  // 1300 commands go out as batches of 512, 512 and 276. Reading each batch's replies before the
  // next is sent limits what waits in the buffers on both sides.
  for (std::size_t start = 0; start < commands.size(); start += kBatch) {
    const std::size_t end = std::min(commands.size(), start + kBatch);
    for (std::size_t i = start; i < end; ++i) redis.Append(commands[i]);
    for (std::size_t i = start; i < end; ++i) {
      Reply reply = redis.Next();
      // `take` has already run for the replies before this one, so on false the caller may hold
      // partial results.
      if (reply == nullptr) return false;
      take(i, *reply);
    }
  }
  return true;
}

}  // namespace

// Start 1000, tunnel 7 and node n1 give "1000 7 n1", with the mark appended after a space when
// verified. ParseEntry and the pattern in kClaimScript read this same layout, so the three must
// change together.
std::string FormatEntry(const RegistryEntry& entry) {
  return std::to_string(entry.since_ms) + " " + std::to_string(entry.tunnel_id) + " " + entry.node +
         (entry.verified ? std::string(" ") + kVerifiedMark : "");
}

// Reads what FormatEntry wrote and returns nullopt for anything else, as other programs can write
// to the same Redis. Numbers that overflow their field are refused by from_chars.
std::optional<RegistryEntry> ParseEntry(std::string_view value) {
  RegistryEntry entry;
  const char* pos = value.data();
  const char* end = value.data() + value.size();
  auto [after_since, e1] = std::from_chars(pos, end, entry.since_ms);
  if (e1 != std::errc() || entry.since_ms < 0 || after_since == end || *after_since != ' ') {
    return std::nullopt;
  }
  // If the value ends right after the first space, the range is empty and from_chars reports an
  // error.
  auto [after_id, e2] = std::from_chars(after_since + 1, end, entry.tunnel_id);
  if (e2 != std::errc() || after_id == end || *after_id != ' ') return std::nullopt;
  std::string_view node(after_id + 1, static_cast<std::size_t>(end - after_id - 1));
  const std::string verified_suffix = std::string(" ") + kVerifiedMark;
  // The suffix includes its space, so a node whose whole name equals the mark keeps that name and
  // is not read as verified.
  if (node.ends_with(verified_suffix)) {
    entry.verified = true;
    node.remove_suffix(verified_suffix.size());
  }
  if (node.empty() || node.size() > kMaxNodeBytes) return std::nullopt;
  for (const char c : node) {
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fail
    // the first test, as positive ones the second. Refusing spaces keeps the fields of an entry
    // unambiguous.
    if (c <= ' ' || c >= 0x7f) return std::nullopt;
  }
  entry.node.assign(node);
  return entry;
}

// The threads start after the constructor has finished and keep a plain pointer to the registry,
// which stays valid because the destructor joins them. `claims` is called on the main worker's
// thread, without mu_ held.
std::unique_ptr<Registry> Registry::Start(RegistryOptions options,
                                          std::function<std::vector<KeyClaim>()> claims) {
  std::unique_ptr<Registry> registry(new Registry(std::move(options), std::move(claims)));
  registry->worker_ = std::thread([r = registry.get()] { r->Run(); });
  registry->directory_worker_ = std::thread([r = registry.get()] { r->RunDirectory(); });
  return registry;
}

Registry::Registry(RegistryOptions options, std::function<std::vector<KeyClaim>()> claims)
    : options_(std::move(options)),
      claims_(std::move(claims)),
      odd_replies_(kOddReplyLogPeriod, options_.log),
      odd_entries_(kOddReplyLogPeriod, options_.log),
      failed_connects_(kOddReplyLogPeriod, options_.log),
      next_connect_(Clock::now()) {}

Registry::~Registry() { Stop(); }

// Can be called again, as the destructor does after an explicit Stop; a concurrent caller waits
// until the first has finished. It must not be called from a RegistryDone that runs on a worker,
// because that thread would then join itself.
void Registry::Stop() {
  std::call_once(stopped_, [this] {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      wake_.NotifyAll();
      wake_directory_.NotifyAll();
    }
    // Joined after the lock is released, since the workers need mu_ to see stopping_.
    worker_.join();
    directory_worker_.join();
  });
}

// Calls made before the worker wakes merge into one sync.
void Registry::SyncSoon() {
  MutexLock lock(mu_);
  sync_wanted_ = true;
  wake_.NotifyAll();
}

void Registry::Lookup(std::vector<std::string> keys, RegistryDone done) {
  Enqueue({.keys = std::move(keys), .done = std::move(done)}, false);
}

void Registry::DirectoryLookup(std::vector<std::string> keys, RegistryDone done) {
  Enqueue({.keys = std::move(keys), .done = std::move(done)}, true);
}

void Registry::List(RegistryDone done) {
  Enqueue({.keys = std::nullopt, .done = std::move(done)}, true);
}

// An accepted request gets its answer on a worker thread; a refused one gets it on the calling
// thread, before this returns.
void Registry::Enqueue(Request request, bool directory) {
  std::string refused;
  {
    MutexLock lock(mu_);
    auto& queue = directory ? directory_queue_ : queue_;
    const std::size_t limit = directory ? options_.directory_queue_limit : options_.queue_limit;
    if (stopping_) {
      refused = "the registry is stopping";
    } else if (!connected_) {
      // The state of the main worker's connection decides for directory requests too, although
      // they are served over another one.
      refused = "the registry (Redis) is not reachable";
    } else if (queue.size() >= limit) {
      refused = directory ? "the registry is busy with directory queries" : "the registry is busy";
    } else {
      if (!request.keys) ++stats_.lists;
      queue.push_back(std::move(request));
      (directory ? wake_directory_ : wake_).NotifyAll();
      return;
    }
  }
  // Runs after the lock is released, so the callback may call back into the registry.
  request.done(RegistryResult{.ok = false, .error = refused, .entries = {}});
}

// Tells the result of the latest claim, not Redis's present state: if another node takes the key,
// this stays true until the next refresh finds the claim lost.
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
  // With a ttl of 30 s, entries are rewritten every 10 s, which leaves room for a late refresh
  // before they expire. The 100 ms floor keeps a tiny ttl from causing constant rewriting.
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
      // Taking the whole queue at once lets the requests be served without the lock and gives
      // callers the full queue limit again.
      requests.swap(queue_);
      sync = sync_wanted_;
      // Cleared before the sync runs, so a SyncSoon during it leads to another round and its
      // change is not missed.
      sync_wanted_ = false;
    }

    // Read before EnsureConnected, which may open a connection; a new connection must be followed
    // by a full refresh.
    const bool was_connected = redis_ != nullptr;
    const bool up = EnsureConnected();
    if (!up) {
      for (auto& request : requests) {
        request.done(
            {.ok = false, .error = "the registry (Redis) is not reachable", .entries = {}});
      }
      continue;
    }
    // Requests are served before the sync so that lookups do not wait for it. If serving fails,
    // the sync is skipped without losing anything: the refresh after reconnecting writes every
    // claim.
    bool failed = !ServeAll(*redis_, &requests);
    const auto now = Clock::now();
    const bool refresh = !was_connected || now >= next_refresh;
    if (!failed && (sync || refresh)) {
      failed = !Sync(refresh);
      if (refresh) next_refresh = now + refresh_every;
    }
    // A round that served requests, synced or refreshed skips the ping.
    if (!failed && requests.empty() && !sync && !refresh && now >= next_ping) failed = !Ping();
    if (now >= next_ping) next_ping = now + kPingInterval;
    if (failed) Disconnect();
  }
  // Deleting the entries now spares other nodes from seeing this node as the holder until the ttl
  // runs out.
  if (redis_ != nullptr && redis_->connected()) ReleaseAll();
  // Reset before Disconnect, which would otherwise log and count a lost connection. With redis_
  // null it just clears the shared state.
  redis_.reset();
  Disconnect();
  std::deque<Request> left;
  {
    MutexLock lock(mu_);
    // These requests were queued after the last swap. Enqueue refuses new ones once stopping_ is
    // set, so none can follow and each still gets its answer.
    left.swap(queue_);
  }
  for (auto& request : left) {
    request.done({.ok = false, .error = "the registry is stopping", .entries = {}});
  }
}

// Connects when a request is waiting and not before. It sends no pings, so a connection that died
// while idle shows up with the next request.
void Registry::RunDirectory() {
  // The directory's own connection and reconnect time; this thread's only.
  std::unique_ptr<RedisConnection> redis;
  auto next_connect = Clock::now();
  for (;;) {
    std::deque<Request> requests;
    {
      MutexLock lock(mu_);
      while (!stopping_ && directory_queue_.empty()) wake_directory_.Wait(mu_);
      if (stopping_) break;
      requests.swap(directory_queue_);
    }
    if (redis != nullptr && !redis->connected()) redis.reset();
    if (redis == nullptr && Clock::now() >= next_connect) {
      // Set before the attempt, so the interval counts from its start. Requests that come sooner
      // after a failure are answered as unreachable at once.
      next_connect = Clock::now() + options_.reconnect_interval;
      redis = Connect();
    }
    if (redis == nullptr) {
      for (auto& request : requests) {
        request.done(
            {.ok = false, .error = "the registry (Redis) is not reachable", .entries = {}});
      }
      continue;
    }
    if (!ServeAll(*redis, &requests)) redis.reset();
  }
  std::deque<Request> left;
  {
    MutexLock lock(mu_);
    left.swap(directory_queue_);
  }
  for (auto& request : left) {
    request.done({.ok = false, .error = "the registry is stopping", .entries = {}});
  }
}

// Answers every request exactly once, whatever happens to the connection. False tells the caller
// to drop the connection.
bool Registry::ServeAll(RedisConnection& redis, std::deque<Request>* requests) {
  bool failed = false;
  for (auto& request : *requests) {
    RegistryResult result = failed ? RegistryResult{} : Serve(redis, request);
    // A result that is not ok and has no error text is Serve's sign for a failed connection; an
    // odd reply carries a text and leaves the connection in use. After a failure the remaining
    // requests get an empty result, which takes this same path without another command.
    if (!result.ok && result.error.empty()) {
      failed = true;
      result.error = "the registry (Redis) failed: " + LogText(redis.error());
    }
    request.done(std::move(result));
  }
  return !failed;
}

// For the main worker alone. It makes at most one attempt per reconnect_interval and returns false
// at once in between.
bool Registry::EnsureConnected() {
  if (redis_ != nullptr && redis_->connected()) return true;
  Disconnect();
  const auto now = Clock::now();
  if (now < next_connect_) return false;
  next_connect_ = now + options_.reconnect_interval;
  redis_ = Connect();
  if (redis_ == nullptr) {
    metrics::RegistryError("connect");
    return false;
  }
  if (options_.log) {
    options_.log("registry: connected to Redis at " + options_.redis_host + ":" +
                 std::to_string(options_.redis_port) + "; writing this node's robots");
  }
  // What Redis holds is unknown now (it may have restarted empty): every
  // claim is written again by the sync that follows.
  written_.clear();
  // Needed for connected_ and stats_, which other threads read; redis_ and written_ belong to the
  // main worker and take no lock.
  MutexLock lock(mu_);
  connected_ = true;
  ++stats_.connects;
  return true;
}

// Called by both workers, so it returns the connection instead of storing it. Null means that
// connecting, AUTH or PING failed, and the reason has been passed to the log.
std::unique_ptr<RedisConnection> Registry::Connect() {
  std::string error;
  auto redis = RedisConnection::Connect(options_.redis_host, options_.redis_port,
                                        options_.io_timeout, &error);
  if (redis != nullptr) {
    // AUTH first when there is a password, then a PING: a Redis that wants
    // a password answers it with NOAUTH, which is better said now than as
    // an odd reply to the first claim. Redis's reason is logged; what was
    // sent is not.
    std::vector<std::vector<std::string>> commands;
    if (!options_.password.empty()) {
      commands.push_back(options_.user.empty()
                             ? std::vector<std::string>{"AUTH", options_.password}
                             : std::vector<std::string>{"AUTH", options_.user, options_.password});
    }
    commands.push_back({"PING"});
    std::string refused;
    const bool ok = RunPipelined(*redis, commands, [&](std::size_t i, const redisReply& reply) {
      // Keeps the first refusal: after a refused AUTH the PING is refused as well, and its text
      // would hide the cause.
      if (reply.type != REDIS_REPLY_ERROR || !refused.empty()) return;
      // PING is the last command. With a password, index 0 of 2 is AUTH and index 1 is PING;
      // without one, index 0 of 1 is PING.
      const bool auth = i + 1 < commands.size();
      refused = (auth ? "refused AUTH: " : "refused PING: ") + LogText(Text(&reply), 120);
      if (!auth && options_.password.empty() && Text(&reply).starts_with("NOAUTH")) {
        refused += " (it wants a password: --redis-password-file)";
      }
    });
    if (!ok) {
      error = redis->error();
      redis.reset();
    } else if (!refused.empty()) {
      error = refused;
      redis.reset();
    }
  }
  if (redis == nullptr) {
    failed_connects_.Add("registry: cannot use Redis at " + options_.redis_host + ":" +
                         std::to_string(options_.redis_port) + ": " + LogText(error));
  }
  return redis;
}

// Also runs with no connection open, and then just clears the shared state. An emptied held_ makes
// HeldHere false for every key until a sync has claimed them again.
void Registry::Disconnect() {
  if (redis_ != nullptr) {
    metrics::RegistryError("lost");
    if (options_.log) {
      options_.log("registry: lost Redis (" + LogText(redis_->error()) + "); reconnecting every " +
                   std::to_string(options_.reconnect_interval.count()) + " ms");
    }
    redis_.reset();
  }
  MutexLock lock(mu_);
  connected_ = false;
  held_.clear();
}

// For replies of the wrong shape, which fail the whole request; the connection stays open.
void Registry::OddReply(const std::string& what) {
  metrics::RegistryError("odd_reply");
  odd_replies_.Add("registry: Redis at " + options_.redis_host + ":" +
                   std::to_string(options_.redis_port) + " sent " + what);
}

// For a single bad value; the entry is left out and the rest of the answer stands.
void Registry::OddEntry(const std::string& what) {
  metrics::RegistryError("odd_entry");
  odd_entries_.Add("registry: Redis at " + options_.redis_host + ":" +
                   std::to_string(options_.redis_port) + " holds " + what);
}

// Fills `keys` without the prefix, sorted and free of repeats. False with an empty `error` means
// the connection failed; with a text, Redis's answer was refused.
bool Registry::ScanKeys(RedisConnection& redis, std::vector<std::string>* keys,
                        std::string* error) {
  // SCAN until the cursor comes back to 0, bounded by list_limit and
  // kListBytes.
  std::string cursor = "0";
  std::size_t bytes = 0;
  // A page may hold few or no matching keys while the cursor is still not 0, so the rounds are
  // bounded too: a list_limit of 10000 allows 200.
  const std::size_t max_rounds = options_.list_limit / 100 + 100;
  const std::string_view prefix = options_.prefix;
  for (std::size_t round = 0; round < max_rounds; ++round) {
    redis.Append({"SCAN", cursor, "MATCH", options_.prefix + "*", "COUNT", "1000"});
    Reply reply = redis.Next();
    if (reply == nullptr) return false;
    std::string odd;
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
      odd = std::string("a SCAN reply that is ") + TypeName(reply.get()) +
            (reply->type == REDIS_REPLY_ARRAY
                 ? " of " + std::to_string(reply->elements) + " elements, not 2"
                 : ", not an array");
    } else if (const redisReply* next = reply->element[0];
               next->type != REDIS_REPLY_STRING || next->len == 0 || next->len > kMaxCursorDigits ||
               !std::all_of(next->str, next->str + next->len,
                            [](char c) { return c >= '0' && c <= '9'; })) {
      odd = std::string("a SCAN cursor that is ") + TypeName(next) +
            (next->type == REDIS_REPLY_STRING ? " (" + LogText(Text(next), 40) + ")" : "") +
            ", not a number";
    } else if (reply->element[1]->type != REDIS_REPLY_ARRAY) {
      odd = std::string("SCAN keys that are ") + TypeName(reply->element[1]) + ", not an array";
    } else {
      cursor.assign(next->str, next->len);
    }
    if (odd.empty()) {
      const redisReply* names = reply->element[1];
      for (std::size_t i = 0; i < names->elements && keys->size() < options_.list_limit; ++i) {
        const redisReply* name = names->element[i];
        const std::string_view text = Text(name);
        if (name->type != REDIS_REPLY_STRING || !text.starts_with(prefix) ||
            text.size() == prefix.size()) {
          odd = std::string("a SCAN key that is ") + TypeName(name) +
                (name->type == REDIS_REPLY_STRING
                     ? " (" + LogText(text, 80) + ") without the prefix " + options_.prefix
                     : ", not a string");
          break;
        }
        // Keys too long to be a robot's are not the node's to read.
        if (text.size() - prefix.size() > kMaxKeyBytes) continue;
        bytes += text.size();
        keys->emplace_back(text.substr(prefix.size()));
      }
    }
    if (!odd.empty()) {
      OddReply(odd);
      *error = "the registry (Redis) sent " + odd;
      return false;
    }
    if (bytes > kListBytes) {
      *error = "the registry holds more than " + std::to_string(kListBytes >> 20) +
               " MiB of keys; the listing stopped";
      return false;
    }
    if (cursor == "0" || keys->size() >= options_.list_limit) break;
  }
  // SCAN may return the same key more than once, so repeats are removed after sorting.
  std::sort(keys->begin(), keys->end());
  keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
  return true;
}

// A listing is a scan followed by the same GETs as a lookup. On a failed connection it returns ok
// false with an empty error, which ServeAll relies on.
RegistryResult Registry::Serve(RedisConnection& redis, const Request& request) {
  RegistryResult result;
  std::vector<std::string> keys;
  if (request.keys) {
    keys = *request.keys;
  } else if (!ScanKeys(redis, &keys, &result.error)) {
    return result;
  }
  std::vector<std::vector<std::string>> commands;
  for (const auto& key : keys) commands.push_back({"GET", options_.prefix + key});
  std::string odd;
  std::size_t bytes = 0;
  const int64_t now_ms = NowMs();
  const bool ok = RunPipelined(redis, commands, [&](std::size_t i, const redisReply& reply) {
    // A missing key simply has no entry in the result; in a listing it may have expired between
    // SCAN and GET. After an odd reply the others are still read, so that the connection stays in
    // step, but ignored.
    if (reply.type == REDIS_REPLY_NIL || !odd.empty()) return;
    if (reply.type != REDIS_REPLY_STRING) {
      odd = "a GET reply that is " + std::string(TypeName(&reply)) + " for " + LogText(keys[i]);
      return;
    }
    auto entry = ParseEntry(Text(&reply));
    if (!entry) {
      OddEntry("an entry that does not parse, left out: " + LogText(options_.prefix + keys[i]) +
               " = " + LogText(Text(&reply), 80));
      return;
    }
    // Uses the same slack as the claim script, so readers ignore the kind of entry that a claim
    // would overwrite.
    if (entry->since_ms > now_ms + kFutureSlackMs) {
      OddEntry("an entry that starts in the future, left out: " +
               LogText(options_.prefix + keys[i]) + " = " + LogText(Text(&reply), 80));
      return;
    }
    bytes += keys[i].size() + entry->node.size();
    result.entries[keys[i]] = std::move(*entry);
  });
  if (!ok) return result;
  if (!odd.empty()) {
    OddReply(odd);
    result.error = "the registry (Redis) sent " + odd;
    // Entries gathered before the odd reply are dropped, so a failed result carries no partial
    // answer.
    result.entries.clear();
    return result;
  }
  if (bytes > kListBytes) {
    result.error = "the registry's entries take more than " + std::to_string(kListBytes >> 20) +
                   " MiB; the listing stopped";
    result.entries.clear();
    return result;
  }
  result.ok = true;
  return result;
}

// Compares the claims of the moment with written_ and sends the difference: new or changed claims,
// and releases of keys no longer claimed. With refresh_all, unchanged claims are sent as well,
// which renews their ttl.
bool Registry::Sync(bool refresh_all) {
  std::map<std::string, std::string> wanted;
  std::map<std::string, int64_t> since;
  std::map<std::string, bool> verified;
  for (const auto& claim : claims_()) {
    // If two claims name the same key, the later one replaces the earlier in all three maps.
    wanted[claim.key] = FormatEntry({.since_ms = claim.since_ms,
                                     .tunnel_id = claim.tunnel_id,
                                     .node = options_.node,
                                     .verified = claim.verified});
    since[claim.key] = claim.since_ms;
    verified[claim.key] = claim.verified;
  }
  std::vector<std::vector<std::string>> commands;
  std::vector<std::pair<std::string, bool>> targets;  // key, is a claim (else a release)
  const std::string ttl = std::to_string(options_.ttl.count());
  for (const auto& [key, value] : wanted) {
    auto it = written_.find(key);
    if (!refresh_all && it != written_.end() && it->second == value) continue;
    // The "1" is the number of keys: the prefixed key becomes KEYS[1], and the six values after it
    // become ARGV[1] to ARGV[6] in this order.
    commands.push_back({"EVAL", kClaimScript, "1", options_.prefix + key, value, ttl, options_.node,
                        std::to_string(since[key]), verified[key] ? "1" : "0",
                        std::to_string(kFutureSlackMs)});
    targets.emplace_back(key, true);
  }
  for (const auto& [key, value] : written_) {
    if (wanted.count(key) != 0) continue;
    // Sends the value this node last tried to write, so an entry that another node has put there
    // since is left alone.
    commands.push_back({"EVAL", kReleaseScript, "1", options_.prefix + key, value});
    targets.emplace_back(key, false);
  }
  if (commands.empty()) return true;
  std::vector<std::pair<std::string, bool>> held;  // key, now held here
  const bool ok = RunPipelined(*redis_, commands, [&](std::size_t i, const redisReply& reply) {
    const auto& [key, claim] = targets[i];
    if (claim) {
      // Recorded even when the claim was lost, so a plain sync does not repeat it; the next
      // refresh tries again.
      written_[key] = wanted[key];
      // An error reply or any other type counts as not held.
      held.emplace_back(key, reply.type == REDIS_REPLY_INTEGER && reply.integer == 1);
    } else {
      written_.erase(key);
      held.emplace_back(key, false);
    }
  });
  MutexLock lock(mu_);
  // held_ is updated in one step after all the replies, so the lock is not held during network
  // traffic. If the connection failed midway, Run disconnects next and clears held_ again.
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
  redis_->Append({"PING"});
  // An error reply also counts as a sign of life; a failed or timed-out read does not.
  return redis_->Next() != nullptr;
}

// Needs an open connection, so Run calls it before resetting redis_. The outcome is ignored:
// entries that could not be deleted expire with their ttl.
void Registry::ReleaseAll() {
  std::vector<std::vector<std::string>> commands;
  for (const auto& [key, value] : written_) {
    commands.push_back({"EVAL", kReleaseScript, "1", options_.prefix + key, value});
  }
  RunPipelined(*redis_, commands, [](std::size_t, const redisReply&) {});
  written_.clear();
}

}  // namespace robotagent::robotcloud
