/*
 * Asks a robot, through its tunnel, which services and methods it serves, as a chain of callbacks
 * on one reflection call. Start sends the first request; each answer is parsed under the lock and
 * leads either to the next request or to an outcome. Good answers, bad answers, the timer, the
 * close of the call and a failed start all meet in Finish, where the first to arrive takes done_
 * and the later ones find it null. Reading the descriptor files is kept apart in ServicesInFiles,
 * which holds no state.
 */
#include "robot-cloud/reflection_fetch.h"

#include <algorithm>
#include <set>
#include <utility>

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/alarm.h>

#include "base/sync.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "robot-cloud/reflection_client.h"

namespace robotagent::robotcloud {

namespace {

using grpc::reflection::v1::ServerReflectionRequest;
using grpc::reflection::v1::ServerReflectionResponse;
using base::Mutex;
using base::MutexLock;

// One fetch: the observer of its reflection call. Held by the tunnel (as the
// call's observer) until the call ends, and by the timer's callback only
// weakly. Every field is guarded by mu_; TunnelCall methods are called with
// mu_ held (they never block and run no observer).
class Fetch final : public cloud::CallObserver, public std::enable_shared_from_this<Fetch> {
 public:
  explicit Fetch(ReflectionDone done) : done_(std::move(done)) {}

  void Start(const std::shared_ptr<cloud::Tunnel>& tunnel, std::chrono::milliseconds timeout)
      EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      // shared_from_this needs the object to be owned by a shared_ptr already, so a Fetch must
      // come from make_shared. Holding mu_ here makes an early answer wait in OnMessage until
      // call_ is set.
      call_ = tunnel->StartCall(kReflectionMethod, {}, std::nullopt, shared_from_this());
      if (call_ != nullptr) {
        ServerReflectionRequest request;
        request.set_list_services("*");
        if (call_->SendMessage(request)) {
          // A weak pointer, so that a pending timer does not prolong the life of a fetch that has
          // ended.
          std::weak_ptr<Fetch> weak = weak_from_this();
          timer_.Set(std::chrono::system_clock::now() + timeout, [weak](bool fired) {
            // A cancelled alarm also runs its callback, with fired false; that must not count as a
            // timeout.
            if (auto self = weak.lock(); self != nullptr && fired) {
              self->Fail("no complete reflection answer in time");
            }
          });
          return;
        }
      }
    }
    // Reached when the call was not opened or the first request was not sent. The lock's block has
    // ended by now, because Finish takes mu_ itself.
    Fail("cannot open a reflection call through the tunnel");
  }

  void OnHeaders(const cloud::Metadata&) override {}

  void OnMessage(std::string message) override EXCLUDES(mu_) {
    std::optional<Outcome> outcome;
    {
      MutexLock lock(mu_);
      // An answer that arrives after a timeout or a failure is dropped before it is parsed.
      if (done_ == nullptr) return;
      outcome = TakeAnswerLocked(message);
    }
    if (outcome) Finish(std::move(*outcome));
  }

  // A close after a finished fetch passes through here too and changes nothing, since done_ is
  // null by then. Before that, even a close with an OK status is a failure, as answers are still
  // due.
  void OnClose(const cloud::CallEnd& end) override EXCLUDES(mu_) {
    std::string why = "the robot closed the reflection call";
    if (!end.status.ok()) {
      why += ": code " + std::to_string(end.status.error_code()) + " " + end.status.error_message();
    }
    Fail(why);
  }

 private:
  struct Outcome {
    std::optional<std::vector<ReflectedService>> services;
    std::string error;
  };

  void Fail(std::string error) {
    Finish(Outcome{.services = std::nullopt, .error = std::move(error)});
  }

  // Runs done_ once, with no lock held; the first outcome wins. A failure
  // cancels the reflection call, a success half-closes it.
  void Finish(Outcome outcome) EXCLUDES(mu_) {
    ReflectionDone done;
    {
      MutexLock lock(mu_);
      if (done_ == nullptr) return;
      done = std::move(done_);
      // A moved-from std::function has an unspecified value, so the null that marks the end is set
      // explicitly.
      done_ = nullptr;
      timer_.Cancel();
      if (call_ != nullptr) {
        if (outcome.services) {
          call_->HalfClose();
        } else {
          call_->Cancel();
        }
      }
    }
    done(std::move(outcome.services), std::move(outcome.error));
  }

  // Adds a service that the robot lists but cannot describe, without methods.
  void AddUndescribedLocked(const std::string& name) REQUIRES(mu_) {
    if (described_.insert(name).second) {
      found_.push_back(ReflectedService{.name = name, .methods = {}, .streams = {}});
    }
  }

  // Takes one answer and asks the next question. An outcome once every
  // service is described or the answer is bad; nullopt while more follow.
  std::optional<Outcome> TakeAnswerLocked(const std::string& message) REQUIRES(mu_) {
    auto failed = [](std::string why) {
      return Outcome{.services = std::nullopt, .error = std::move(why)};
    };
    if (message.size() > kMaxAnswerBytes) return failed("a reflection answer is too large");
    ServerReflectionResponse response;
    if (!response.ParseFromString(message)) return failed("a reflection answer does not parse");
    if (!listed_) {
      if (!response.has_list_services_response()) {
        return failed("the robot answered list_services with something else");
      }
      listed_ = true;
      for (const auto& service : response.list_services_response().service()) {
        // Services past the limit are dropped without an error; the fetch goes on with the first
        // kMaxServices names.
        if (wanted_.size() == kMaxServices) break;
        wanted_.push_back(service.name());
      }
    } else if (response.has_file_descriptor_response()) {
      const auto& protos = response.file_descriptor_response().file_descriptor_proto();
      std::vector<std::string> files(protos.begin(), protos.end());
      // One file can describe several wanted services. If the answer for A also holds B, both are
      // stored now and B is not asked for later.
      for (auto& service : ServicesInFiles(files, wanted_)) {
        if (described_.insert(service.name).second) found_.push_back(std::move(service));
      }
      // next_ was advanced when the request was sent, so next_ - 1 is the service this answer is
      // for. It is at least 1 here, because the listing either sent a request or ended the fetch.
      // This adds the service without methods if the files did not contain it.
      AddUndescribedLocked(wanted_[next_ - 1]);
    } else if (response.has_error_response()) {
      // An error for one service does not end the fetch: the service is kept with no methods and
      // the next one is asked for.
      AddUndescribedLocked(wanted_[next_ - 1]);
    } else {
      return failed("the robot answered file_containing_symbol with something else");
    }
    while (next_ < wanted_.size() && described_.count(wanted_[next_]) != 0) ++next_;
    if (next_ < wanted_.size()) {
      ServerReflectionRequest request;
      request.set_file_containing_symbol(wanted_[next_++]);
      if (!call_->SendMessage(request))
        return failed("the tunnel ended during the reflection fetch");
      return std::nullopt;
    }
    // Every service is described: in the robot's order.
    std::vector<ReflectedService> ordered;
    // found_ is in the order of the answers, which differs from wanted_ when a file brought a
    // later service along. Its elements can be moved out because this outcome ends the fetch.
    for (const auto& name : wanted_) {
      auto it = std::find_if(found_.begin(), found_.end(),
                             [&](const ReflectedService& s) { return s.name == name; });
      if (it != found_.end()) ordered.push_back(std::move(*it));
    }
    return Outcome{.services = std::move(ordered), .error = ""};
  }

 private:
  Mutex mu_;
  ReflectionDone done_ GUARDED_BY(mu_);  // null once the fetch has ended
  std::shared_ptr<cloud::TunnelCall> call_ GUARDED_BY(mu_);
  grpc::Alarm timer_;
  bool listed_ GUARDED_BY(mu_) = false;
  std::vector<std::string> wanted_ GUARDED_BY(mu_);
  std::size_t next_ GUARDED_BY(mu_) = 0;  // index of the next service to ask for
  std::set<std::string> described_ GUARDED_BY(mu_);
  std::vector<ReflectedService> found_ GUARDED_BY(mu_);
};

}  // namespace

std::vector<ReflectedService> ServicesInFiles(const std::vector<std::string>& file_descriptors,
                                              const std::vector<std::string>& wanted) {
  std::vector<ReflectedService> services;
  for (const auto& bytes : file_descriptors) {
    google::protobuf::FileDescriptorProto file;
    if (!file.ParseFromString(bytes)) continue;
    // Package "a.b" and service "C" give "a.b.C", the form that the names in `wanted` have;
    // without a package the name is just "C".
    const std::string prefix = file.package().empty() ? "" : file.package() + ".";
    for (const auto& service : file.service()) {
      const std::string name = prefix + service.name();
      if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
      ReflectedService found{.name = name, .methods = {}, .streams = {}};
      for (const auto& method : service.method()) {
        // Streaming in either direction puts the method in streams, with both flags kept; only a
        // method with neither flag goes to methods.
        if (method.client_streaming() || method.server_streaming()) {
          robot_tunnel::StreamDesc stream;
          stream.set_name(method.name());
          stream.set_serverstreams(method.server_streaming());
          stream.set_clientstreams(method.client_streaming());
          found.streams.push_back(std::move(stream));
        } else {
          robot_tunnel::MethodDesc unary;
          unary.set_name(method.name());
          found.methods.push_back(std::move(unary));
        }
      }
      services.push_back(std::move(found));
    }
  }
  return services;
}

void FetchReflectedServices(const std::shared_ptr<cloud::Tunnel>& tunnel,
                            std::chrono::milliseconds timeout, ReflectionDone done) {
  // This local reference ends with the function; from then on the fetch lives through the
  // references held as the call's observer.
  auto fetch = std::make_shared<Fetch>(std::move(done));
  fetch->Start(tunnel, timeout);
}

}  // namespace robotagent::robotcloud
