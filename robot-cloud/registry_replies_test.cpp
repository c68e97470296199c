// The fleet registry against a fake Redis: a loopback TCP server in the
// test that speaks RESP and sends, once, a reply a real Redis never sends
// (a wrong type, a short array, a cut string, a huge length, an entry that
// does not parse). The registry must refuse that one request with an error,
// log it, and go on serving once Redis answers well again; a crash, a hang
// or a registry that stays broken fails the test. The real Redis's replies
// are covered by registry_test.cpp.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "robot-cloud/registry.h"
#include "tests/support/eventually.h"

namespace robotagent::robotcloud {
namespace {

using namespace std::chrono_literals;

// Upper bound on each wait for an answer and for recovery. It is far above the 200 ms I/O timeout
// and the 20 ms reconnect interval set below, so a hang reaches it and a slow machine should not.
constexpr auto kWait = 20s;
constexpr char kPrefix[] = "robot-cloud:robot:";
constexpr char kEntry[] = "5 7 127.0.0.1:7001";

// A RESP bulk string: the byte count, then the bytes. Bulk("0") gives "$1\r\n0\r\n", and Bulk("")
// the valid empty string "$0\r\n\r\n".
std::string Bulk(const std::string& text) {
  return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

// A Redis that answers PING, EVAL, SCAN and GET as a real one holding the
// one entry rb-1 -> kEntry would, except for the one bad reply a test
// arms: the next SCAN or GET gets those bytes instead, after which the
// connection is closed, held silent, or goes on.
class FakeRedis {
 public:
  // kClose ends the stream right after the reply, so a string cut short meets end of file. kHold
  // keeps the socket open but answers nothing more, so the client has to give up by its own bounds
  // or timeout.
  enum class After { kGoOn, kClose, kHold };

  FakeRedis() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // sin_port is still zero here, so the kernel picks a free port and getsockname writes it back
    // into `address`. On failure no thread is started and port_ stays 0.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, since the thread uses listen_fd_ at once.
    acceptor_ = std::thread([this] { Accept(); });
  }

  // Wakes the threads first, then joins them. The lock is released before the joins because each
  // Serve takes mu_ on its way out; joining under it would deadlock.
  ~FakeRedis() {
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
      // Shutdown, not close: it wakes a blocked read, while the descriptor stays owned by its
      // Serve thread, which closes it.
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The acceptor goes first because it is what adds to threads_. After this join the vector no
    // longer changes and can be walked without the lock.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& thread : threads_) thread.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }

  // The next command named `command` (SCAN or GET) gets `reply`.
  void ArmOnce(const std::string& command, std::string reply, After after) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    // Replaces a reply still armed from before, so arm one at a time and check Fired.
    armed_ = Armed{command, std::move(reply), after};
  }
  // Whether the armed reply went out.
  bool Fired() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    // Also true when nothing was ever armed, so it means something only after ArmOnce.
    return !armed_.has_value();
  }
  // Connections accepted since the start, from both of the registry's workers together. It never
  // goes down, so a rise between two reads means that a connection was made anew.
  int accepted() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return accepted_;
  }

 private:
  struct Armed {
    std::string command;
    std::string reply;
    After after;
  };

  void Accept() {
    // At most 64 connections over the test: the registry reconnects at
    // most every reconnect_interval.
    for (int i = 0; i < 64; ++i) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown of the listening socket makes accept4 fail, which ends the
      // thread.
      if (fd < 0) return;
      base::MutexLock lock(mu_);
      // A connection accepted after the destructor's shutdown loop would be missed by it, and its
      // Serve would block in read for ever. Check and registration share one lock, so either the
      // loop sees the descriptor or this check sees stopping_.
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++accepted_;
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads RESP commands (arrays of bulk strings) and answers each.
  void Serve(int fd) {
    // Bytes kept between reads: one read may bring part of a command or several commands.
    std::string in;
    // Once set it stays set: later bytes are still read, so that the peer's close is noticed, but
    // no command is answered.
    bool holding = false;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof(buffer));
      if (got <= 0) break;
      in.append(buffer, static_cast<std::size_t>(got));
      std::vector<std::string> command;
      while (!holding && Take(&in, &command)) {
        auto [reply, after] = Answer(command);
        // The break leaves only the inner loop; after the shutdown the outer loop's read comes to
        // the end of the stream and leaves too.
        if (!WriteAll(fd, reply) || after == After::kClose) {
          ::shutdown(fd, SHUT_RDWR);
          break;
        }
        holding = after == After::kHold;
      }
    }
    base::MutexLock lock(mu_);
    // Removed from the list and closed under one lock, so the destructor cannot shut down a number
    // that the system has given to another socket.
    std::erase(connections_, fd);
    ::close(fd);
  }

  // One whole command off the front of `in`; false until one is there.
  static bool Take(std::string* in, std::vector<std::string>* command) {
    // Parsing moves only `pos`; `in` is cut once the command is whole, so a partial one is parsed
    // again from its start after the next read. For "*1\r\n$4\r\nPING\r\n", pos goes 0, 4, 8, 14,
    // and 14 bytes are erased.
    command->clear();
    std::size_t pos = 0;
    // Reads one header line, a type byte and a number, and moves pos past its line end.
    auto line = [&](char kind, long* number) {
      const auto end = in->find("\r\n", pos);
      if (end == std::string::npos || (*in)[pos] != kind) return false;
      *number = std::stol(in->substr(pos + 1, end - pos - 1));
      pos = end + 2;
      return true;
    };
    long count = 0;
    if (in->empty() || !line('*', &count)) return false;
    for (long i = 0; i < count; ++i) {
      long size = 0;
      if (pos >= in->size() || !line('$', &size)) return false;
      // The 2 is the closing "\r\n". Without it a command could be taken too early and leave those
      // bytes in front of the next one.
      if (in->size() < pos + static_cast<std::size_t>(size) + 2) return false;
      command->push_back(in->substr(pos, static_cast<std::size_t>(size)));
      pos += static_cast<std::size_t>(size) + 2;
    }
    in->erase(0, pos);
    return true;
  }

  // An armed reply wins over the normal ones and goes to the first matching command on whichever
  // connection it comes.
  std::pair<std::string, After> Answer(const std::vector<std::string>& command) EXCLUDES(mu_) {
    const std::string name = command.empty() ? "" : command[0];
    {
      base::MutexLock lock(mu_);
      if (armed_ && armed_->command == name) {
        // Moved out before the reset, which destroys the stored string.
        auto fired = std::make_pair(std::move(armed_->reply), armed_->after);
        armed_.reset();
        return fired;
      }
    }
    if (name == "PING") return {"+PONG\r\n", After::kGoOn};
    if (name == "EVAL") return {":1\r\n", After::kGoOn};
    if (name == "SCAN") {
      // Cursor "0" tells the client that the scan is complete, so one reply is the whole listing.
      return {"*2\r\n" + Bulk("0") + "*1\r\n" + Bulk(std::string(kPrefix) + "rb-1"), After::kGoOn};
    }
    if (name == "GET" && command.size() == 2 && command[1] == std::string(kPrefix) + "rb-1") {
      return {Bulk(kEntry), After::kGoOn};
    }
    // The null bulk string, Redis's answer for an absent key; Ask's lookup of rb-2 gets it.
    if (name == "GET") return {"$-1\r\n", After::kGoOn};
    return {"-ERR unknown command\r\n", After::kGoOn};
  }

  static bool WriteAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // The registry may have dropped the connection already. MSG_NOSIGNAL turns that into an
      // error return instead of a SIGPIPE that would kill the test. A send may also take only part
      // of the bytes, hence the loop.
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  base::Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  int accepted_ GUARDED_BY(mu_) = 0;
  std::vector<int> connections_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_;  // the acceptor's; joined after it
  std::optional<Armed> armed_ GUARDED_BY(mu_);
};

// The lines the registry logs.
class Lines {
 public:
  // Called from the registry's threads while the test thread searches the lines, hence the lock.
  void Add(const std::string& line) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    lines_.push_back(line);
  }
  bool Has(const std::string& text) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

RegistryResult Ask(Registry& registry, bool list) {
  // Shared with the callback, which may still run after the wait below has timed out and this
  // function has returned. std::function also needs a copyable callable, which a lambda owning a
  // promise is not.
  auto promise = std::make_shared<std::promise<RegistryResult>>();
  auto future = promise->get_future();
  auto done = [promise](RegistryResult result) { promise->set_value(std::move(result)); };
  if (list) {
    registry.List(done);
  } else {
    // rb-2 is absent from the fake, so a good lookup returns exactly one entry and shows that
    // absent keys are left out.
    registry.Lookup({"rb-1", "rb-2"}, done);
  }
  if (future.wait_for(kWait) != std::future_status::ready) {
    // Matches no case's expected error, so a hang cannot pass for a refusal.
    return {.ok = false, .error = "no answer in time", .entries = {}};
  }
  return future.get();
}

// Whether the registry answers both kinds of request well again.
bool Healthy(Registry& registry) {
  // List runs on the directory's worker and Lookup on the claims' worker, so the two together
  // exercise both connections.
  for (bool list : {true, false}) {
    const auto result = Ask(registry, list);
    if (!result.ok || result.entries.size() != 1 ||
        result.entries.at("rb-1") != *ParseEntry(kEntry)) {
      return false;
    }
  }
  return true;
}

TEST(RegistryRepliesTest, RepliesARealRedisNeverSendsRefuseOneRequestAndNeverTheNode) {
  using After = FakeRedis::After;
  // Start of a well-formed SCAN reply with the final cursor; a case appends its bad keys element.
  const std::string scan_head = "*2\r\n" + Bulk("0");
  const struct {
    const char* what;
    const char* command;  // the command whose reply is bad
    std::string reply;
    After after;
    bool list;          // List (else Lookup) asks
    std::string error;  // in the request's error; "" when the request succeeds
    // True where the reply's end cannot be found or its bounds are broken, so the stream cannot be
    // read on. A reply that is whole but wrong leaves the next one readable, and the connection
    // stays.
    bool drops;         // the connection is made anew
  } cases[] = {
      {"SCAN answered with a status", "SCAN", "+OK\r\n", After::kGoOn, true,
       "a SCAN reply that is a status, not an array", false},
      {"SCAN answered with an error", "SCAN", "-ERR no\r\n", After::kGoOn, true,
       "a SCAN reply that is an error", false},
      {"a short SCAN array", "SCAN", "*1\r\n" + Bulk("0"), After::kGoOn, true,
       "of 1 elements, not 2", false},
      {"a long SCAN array", "SCAN", "*3\r\n" + Bulk("0") + "*0\r\n" + Bulk("x"), After::kGoOn, true,
       "of 3 elements, not 2", false},
      {"an integer cursor", "SCAN", "*2\r\n:0\r\n*0\r\n", After::kGoOn, true,
       "a SCAN cursor that is an integer", false},
      {"a cursor that is no number", "SCAN", "*2\r\n" + Bulk("1x") + "*0\r\n", After::kGoOn, true,
       "a SCAN cursor that is a string (1x)", false},
      {"an empty cursor", "SCAN", "*2\r\n" + Bulk("") + "*0\r\n", After::kGoOn, true,
       "a SCAN cursor that is a string", false},
      {"keys that are a string", "SCAN", scan_head + Bulk("k"), After::kGoOn, true,
       "SCAN keys that are a string, not an array", false},
      {"a key that is an integer", "SCAN", scan_head + "*1\r\n:5\r\n", After::kGoOn, true,
       "a SCAN key that is an integer", false},
      {"a key that is an array", "SCAN", scan_head + "*1\r\n*0\r\n", After::kGoOn, true,
       "a SCAN key that is an array", false},
      {"a key shorter than the prefix", "SCAN", scan_head + "*1\r\n" + Bulk("x"), After::kGoOn,
       true, "a SCAN key that is a string (x) without the prefix", false},
      {"a key that is only the prefix", "SCAN", scan_head + "*1\r\n" + Bulk(kPrefix), After::kGoOn,
       true, "without the prefix", false},
      {"GET answered with an integer", "GET", ":1\r\n", After::kGoOn, false,
       "a GET reply that is an integer for rb-1", false},
      {"GET answered with an array", "GET", "*1\r\n" + Bulk(kEntry), After::kGoOn, false,
       "a GET reply that is an array", false},
      {"an entry that does not parse", "GET", Bulk("5 7"), After::kGoOn, false, "", false},
      {"an entry with a negative time", "GET", Bulk("-5 7 127.0.0.1:1"), After::kGoOn, false, "",
       false},
      {"an entry whose numbers overflow", "GET", Bulk("99999999999999999999 7 n:1"), After::kGoOn,
       false, "", false},
      {"a string cut short", "GET", "$10\r\nabc", After::kClose, false,
       "the registry (Redis) failed", true},
      {"a bulk length far beyond what is sent", "GET", "$99999999999\r\nabc", After::kHold, false,
       "the registry (Redis) failed", true},
      {"an array length far beyond what is sent", "SCAN", "*2000000000\r\n", After::kHold, true,
       "the registry (Redis) failed: a reply held more than", true},
      {"a length that is no number", "GET", "$x\r\n", After::kGoOn, false,
       "the registry (Redis) failed", true},
      {"a type byte RESP does not have", "GET", "!3\r\nabc\r\n", After::kGoOn, false,
       "the registry (Redis) failed", true},
  };

  // The fake and the lines are declared before the registry, so they outlive it: its threads use
  // both until they are joined.
  FakeRedis redis;
  Lines lines;
  RegistryOptions options;
  options.redis_port = redis.port();
  options.node = "127.0.0.1:7002";
  options.io_timeout = 200ms;
  options.reconnect_interval = 20ms;
  options.log = [&lines](const std::string& line) { lines.Add(line); };
  // With no claims, the registry has no keys of its own to write, and the armed SCAN or GET is
  // left for the request that the case makes.
  auto registry = Registry::Start(options, [] { return std::vector<KeyClaim>{}; });
  // Start returns before the connection exists, and requests fail until it does. This wait also
  // makes the directory's worker connect, which it does on its first request; otherwise that
  // connection would be counted as a reconnect in the first case.
  ASSERT_TRUE(testsupport::Eventually([&] { return Healthy(*registry); }, kWait)) << lines.All();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int accepted = redis.accepted();
    redis.ArmOnce(c.command, c.reply, c.after);
    const auto result = Ask(*registry, c.list);
    // Proves that the bad bytes were sent; without this a case could pass untested.
    EXPECT_TRUE(redis.Fired());
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok) << result.error;
      EXPECT_EQ(result.entries.count("rb-1"), 0u) << "the bad entry is left out";
      // Searches the lines since the start. Such lines are logged at most once per ten seconds, so
      // later cases may rely on the first one's line.
      EXPECT_TRUE(lines.Has("an entry that does not parse")) << lines.All();
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_TRUE(result.entries.empty());
      EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    }
    EXPECT_TRUE(testsupport::Eventually([&] { return Healthy(*registry); }, kWait)) << lines.All();
    // Compared after recovery, when a dropped connection has been replaced. It checks both
    // directions: a case that should keep its connection fails if a new one was accepted.
    EXPECT_EQ(redis.accepted() > accepted, c.drops);
  }
  const std::string redis_at = "registry: Redis at 127.0.0.1:" + std::to_string(redis.port());
  // These are the first odd reply and the first odd entry of the table, the ones that the rate
  // limit is sure to let through.
  EXPECT_TRUE(lines.Has(redis_at + " sent a SCAN reply that is a status, not an array"))
      << lines.All();
  EXPECT_TRUE(lines.Has(redis_at + " holds an entry that does not parse, left out: " + kPrefix +
                        "rb-1 = 5 7"))
      << lines.All();
  registry->Stop();
}

}  // namespace
}  // namespace robotagent::robotcloud
