#include "robot-cloud/reflection_client.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/alarm.h>

#include "base/sync.h"
#include "grpc/reflection/v1/reflection.pb.h"

namespace robotagent::robotcloud {

namespace {

using base::Mutex;
using base::MutexLock;
using grpc::reflection::v1::ServerReflectionRequest;
using grpc::reflection::v1::ServerReflectionResponse;
using Clock = std::chrono::steady_clock;

// Bounds the import chase, so a robot that keeps naming new files cannot
// keep the tool busy for ever.
constexpr int kMaxFileRequests = 256;

// What one use of a reflection call asks and makes of the answers. The call
// runs Answer for each answer in order and End once after the last, never
// two at the same time.
class Dialogue {
 public:
  virtual ~Dialogue() = default;
  // Takes one answer: the next request, or nullopt when the dialogue has
  // all it wants. A non-empty `error` ends it with that error.
  virtual std::optional<ServerReflectionRequest> Answer(const ServerReflectionResponse& answer,
                                                        std::string* error) = 0;
  // The dialogue is over: `error` is empty when it has all it wanted.
  virtual void End(std::string error) = 0;
};

// One reflection call driven by a dialogue: the call's observer. Held by the
// tunnel (as the observer) until the call ends, and by the timer's callback
// only weakly. TunnelCall methods are called with mu_ held (they never block
// and run no observer); the dialogue's Answer too, so that answers and the
// end never overlap.
class ReflectionCall final : public cloud::CallObserver,
                             public std::enable_shared_from_this<ReflectionCall> {
 public:
  // Opens the call, sends `first` and starts the timer. The dialogue's End
  // runs exactly once: on the tunnel's I/O thread or the timer's, or before
  // Start returns when the call cannot be opened. The call, or null when it
  // could not be opened.
  static std::shared_ptr<cloud::TunnelCall> Start(cloud::Tunnel& tunnel,
                                                  const ServerReflectionRequest& first,
                                                  std::chrono::milliseconds timeout,
                                                  std::size_t max_answer_bytes,
                                                  std::shared_ptr<Dialogue> dialogue) {
    auto self =
        std::shared_ptr<ReflectionCall>(new ReflectionCall(max_answer_bytes, std::move(dialogue)));
    std::shared_ptr<cloud::TunnelCall> call;
    {
      MutexLock lock(self->mu_);
      // The tunnel holds no more of an answer than the dialogue would take
      // (a robot cannot make the node hold its 64 MiB default for this).
      call = tunnel.StartCall(kReflectionMethod, {},
                              cloud::CallOptions{.observer = self,
                                                 .stream_id = std::nullopt,
                                                 .buffer_limit = max_answer_bytes + 64 * 1024});
      self->call_ = call;
      if (call != nullptr && call->SendMessage(first)) {
        std::weak_ptr<ReflectionCall> weak = self;
        self->timer_.Set(std::chrono::system_clock::now() + timeout, [weak](bool fired) {
          if (auto reflection = weak.lock(); reflection != nullptr && fired) {
            reflection->Finish("no reflection answer in time");
          }
        });
        return call;
      }
    }
    self->Finish("cannot open a reflection call through the tunnel (has the robot gone?)");
    return call;
  }

  void OnHeaders(const cloud::Metadata&) override {}

  void OnMessage(std::string message) override EXCLUDES(mu_) {
    std::optional<std::string> ended;  // set: the dialogue is over, with this error
    {
      MutexLock lock(mu_);
      if (dialogue_ == nullptr) return;
      ended = TakeAnswerLocked(message);
    }
    if (ended) Finish(std::move(*ended));
  }

  void OnClose(const cloud::CallEnd& end) override {
    std::string why = "the robot closed the reflection call";
    if (!end.status.ok()) {
      why +=
          ": code " + std::to_string(end.status.error_code()) + ", " + end.status.error_message();
    }
    Finish(std::move(why));
  }

 private:
  ReflectionCall(std::size_t max_answer_bytes, std::shared_ptr<Dialogue> dialogue)
      : max_answer_bytes_(max_answer_bytes), dialogue_(std::move(dialogue)) {}

  // Hands one answer to the dialogue and sends its next request; the error
  // (empty: success) once the dialogue is over, nullopt while it goes on.
  std::optional<std::string> TakeAnswerLocked(const std::string& message) REQUIRES(mu_) {
    if (message.size() > max_answer_bytes_) return "a reflection answer is too large";
    ServerReflectionResponse answer;
    if (!answer.ParseFromString(message)) return "the robot's reflection answer does not parse";
    std::string error;
    auto next = dialogue_->Answer(answer, &error);
    if (!error.empty()) return error;
    if (!next) return "";
    if (!call_->SendMessage(*next)) return "the tunnel ended during the reflection call";
    return std::nullopt;
  }

  // Ends the dialogue once, with no lock held; the first end wins. A
  // dialogue that has all it wanted half-closes the call; any other end
  // cancels it.
  void Finish(std::string error) EXCLUDES(mu_) {
    std::shared_ptr<Dialogue> dialogue;
    {
      MutexLock lock(mu_);
      if (dialogue_ == nullptr) return;
      dialogue = std::move(dialogue_);
      dialogue_ = nullptr;
      timer_.Cancel();
      if (call_ != nullptr) {
        if (error.empty()) {
          call_->HalfClose();
        } else {
          call_->Cancel();
        }
      }
    }
    dialogue->End(std::move(error));
  }

  const std::size_t max_answer_bytes_;
  grpc::Alarm timer_;
  Mutex mu_;
  std::shared_ptr<Dialogue> dialogue_ GUARDED_BY(mu_);  // null once over
  std::shared_ptr<cloud::TunnelCall> call_ GUARDED_BY(mu_);
};

// The robot's error_response as text.
std::string RobotError(const ServerReflectionResponse& answer) {
  return "the robot answered with error " + std::to_string(answer.error_response().error_code()) +
         ": " + answer.error_response().error_message();
}

// The service names of an answer to list_services; nullopt and `error` for
// any other answer.
std::optional<std::vector<std::string>> ListedServices(const ServerReflectionResponse& answer,
                                                       std::string* error) {
  if (answer.has_error_response()) {
    *error = RobotError(answer);
    return std::nullopt;
  }
  if (!answer.has_list_services_response()) {
    *error = "the robot answered list_services with something else";
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& service : answer.list_services_response().service()) {
    names.push_back(service.name());
  }
  return names;
}

ServerReflectionRequest ListServicesRequest() {
  ServerReflectionRequest request;
  request.set_list_services("*");
  return request;
}

// ---- The directory's fetch ----

class FetchDialogue final : public Dialogue {
 public:
  explicit FetchDialogue(ReflectionDone done) : done_(std::move(done)) {}

  std::optional<ServerReflectionRequest> Answer(const ServerReflectionResponse& answer,
                                                std::string* error) override {
    if (!listed_) {
      auto names = ListedServices(answer, error);
      if (!names) return std::nullopt;
      listed_ = true;
      if (names->size() > kMaxServices) names->resize(kMaxServices);
      wanted_ = std::move(*names);
    } else if (answer.has_file_descriptor_response()) {
      const auto& protos = answer.file_descriptor_response().file_descriptor_proto();
      std::vector<std::string> files(protos.begin(), protos.end());
      for (auto& service : ServicesInFiles(files, wanted_)) {
        if (described_.insert(service.name).second) found_.push_back(std::move(service));
      }
      AddUndescribed(wanted_[next_ - 1]);
    } else if (answer.has_error_response()) {
      AddUndescribed(wanted_[next_ - 1]);
    } else {
      *error = "the robot answered file_containing_symbol with something else";
      return std::nullopt;
    }
    while (next_ < wanted_.size() && described_.count(wanted_[next_]) != 0) ++next_;
    if (next_ == wanted_.size()) return std::nullopt;
    ServerReflectionRequest request;
    request.set_file_containing_symbol(wanted_[next_++]);
    return request;
  }

  void End(std::string error) override {
    if (!error.empty()) {
      done_(std::nullopt, std::move(error));
      return;
    }
    // Every service is described: in the robot's order.
    std::vector<ReflectedService> ordered;
    for (const auto& name : wanted_) {
      auto it = std::find_if(found_.begin(), found_.end(),
                             [&](const ReflectedService& s) { return s.name == name; });
      if (it != found_.end()) ordered.push_back(std::move(*it));
    }
    done_(std::move(ordered), "");
  }

 private:
  // Adds a service that the robot lists but cannot describe, without methods.
  void AddUndescribed(const std::string& name) {
    if (described_.insert(name).second) {
      found_.push_back(ReflectedService{.name = name, .methods = {}, .streams = {}});
    }
  }

  const ReflectionDone done_;
  bool listed_ = false;
  std::vector<std::string> wanted_;
  std::size_t next_ = 0;  // index of the next service to ask for
  std::set<std::string> described_;
  std::vector<ReflectedService> found_;
};

// ---- The blocking calls ----

// A dialogue the calling thread waits for.
class WaitedDialogue : public Dialogue {
 public:
  void End(std::string error) final EXCLUDES(mu_) {
    MutexLock lock(mu_);
    error_ = std::move(error);
    ended_ = true;
    ended_cv_.NotifyAll();
  }

  // Runs the dialogue on a reflection call from `tunnel`, starting with
  // `first`, and waits for its end, then for the robot's close of the call
  // (a call that ended well is cancelled if the close has not come by the
  // deadline; one that failed was cancelled already). The dialogue's error,
  // empty when it has all it wanted; what it learnt is then in the subclass.
  static std::string Run(cloud::Tunnel& tunnel, const ServerReflectionRequest& first,
                         std::chrono::milliseconds timeout,
                         const std::shared_ptr<WaitedDialogue>& dialogue) {
    const auto deadline = Clock::now() + timeout;
    auto call = ReflectionCall::Start(tunnel, first, timeout,
                                      std::numeric_limits<std::size_t>::max(), dialogue);
    std::string error = dialogue->Wait(deadline);
    if (call != nullptr) {
      const auto left =
          std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                   std::chrono::milliseconds(0));
      if (!call->WaitClose(left) && error.empty()) call->Cancel();
    }
    return error;
  }

 private:
  // The timer ends the call at the deadline; the grace covers a timer that
  // runs late on a busy I/O thread.
  static constexpr std::chrono::seconds kGrace{1};

  std::string Wait(Clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!ended_) {
      if (!ended_cv_.WaitUntil(mu_, deadline + kGrace) && !ended_) {
        return "no reflection answer in time";
      }
    }
    return error_;
  }

  Mutex mu_;
  base::CondVar ended_cv_;
  bool ended_ GUARDED_BY(mu_) = false;
  std::string error_ GUARDED_BY(mu_);
};

class ListDialogue final : public WaitedDialogue {
 public:
  std::optional<ServerReflectionRequest> Answer(const ServerReflectionResponse& answer,
                                                std::string* error) override {
    names = ListedServices(answer, error).value_or(std::vector<std::string>{});
    return std::nullopt;
  }

  std::vector<std::string> names;  // read once the dialogue has ended
};

// Asks for a file, then for each import the robot left out, until every
// file the first one needs is in.
class DescribeDialogue final : public WaitedDialogue {
 public:
  std::optional<ServerReflectionRequest> Answer(const ServerReflectionResponse& answer,
                                                std::string* error) override {
    if (answer.has_error_response()) {
      *error = RobotError(answer);
      return std::nullopt;
    }
    auto first = CollectFiles(answer, error);
    if (!first) return std::nullopt;
    if (asked_.empty()) main_file = *first;
    if (!asked_.empty() && files.count(asked_) == 0) {
      *error = "asked for " + asked_ + " and the robot sent other files";
      return std::nullopt;
    }
    // The robot sends each import once per call; ask for any it left out.
    std::optional<std::string> missing;
    for (const auto& [name, file] : files) {
      for (const auto& dependency : file.dependency()) {
        if (files.count(dependency) == 0) missing = dependency;
      }
    }
    if (!missing) return std::nullopt;
    if (++requests_ == kMaxFileRequests) {
      *error = "gave up after " + std::to_string(requests_) + " schema file requests";
      return std::nullopt;
    }
    asked_ = *missing;
    ServerReflectionRequest request;
    request.set_file_by_filename(asked_);
    return request;
  }

  // Read once the dialogue has ended.
  std::string main_file;  // the file asked for first
  std::map<std::string, google::protobuf::FileDescriptorProto> files;

 private:
  // Adds the files of a file_descriptor_response by name; the name of the
  // first one (the file asked for).
  std::optional<std::string> CollectFiles(const ServerReflectionResponse& answer,
                                          std::string* error) {
    if (!answer.has_file_descriptor_response() ||
        answer.file_descriptor_response().file_descriptor_proto().empty()) {
      *error = "the robot's answer carries no schema file";
      return std::nullopt;
    }
    std::optional<std::string> first;
    for (const auto& bytes : answer.file_descriptor_response().file_descriptor_proto()) {
      google::protobuf::FileDescriptorProto file;
      if (!file.ParseFromString(bytes)) {
        *error = "a schema file from the robot does not parse";
        return std::nullopt;
      }
      if (!first) first = file.name();
      files.emplace(file.name(), std::move(file));
    }
    return first;
  }

  int requests_ = 0;   // import requests sent
  std::string asked_;  // the import asked for last
};

// Builds `name` after everything it imports, depth first.
const google::protobuf::FileDescriptor* BuildInOrder(
    const std::string& name,
    const std::map<std::string, google::protobuf::FileDescriptorProto>& files,
    google::protobuf::DescriptorPool* pool, std::set<std::string>* visiting, std::string* error) {
  if (const auto* built = pool->FindFileByName(name)) return built;
  if (!visiting->insert(name).second) {
    *error = "import cycle through " + name;
    return nullptr;
  }
  const auto& proto = files.at(name);
  for (const auto& dependency : proto.dependency()) {
    if (BuildInOrder(dependency, files, pool, visiting, error) == nullptr) return nullptr;
  }
  const auto* file = pool->BuildFile(proto);
  if (file == nullptr) *error = "schema file " + name + " from the robot does not build";
  return file;
}

}  // namespace

void FetchReflectedServices(const std::shared_ptr<cloud::Tunnel>& tunnel,
                            std::chrono::milliseconds timeout, ReflectionDone done) {
  ReflectionCall::Start(*tunnel, ListServicesRequest(), timeout, kMaxAnswerBytes,
                        std::make_shared<FetchDialogue>(std::move(done)));
}

std::vector<ReflectedService> ServicesInFiles(const std::vector<std::string>& file_descriptors,
                                              const std::vector<std::string>& wanted) {
  std::vector<ReflectedService> services;
  for (const auto& bytes : file_descriptors) {
    google::protobuf::FileDescriptorProto file;
    if (!file.ParseFromString(bytes)) continue;
    const std::string prefix = file.package().empty() ? "" : file.package() + ".";
    for (const auto& service : file.service()) {
      const std::string name = prefix + service.name();
      if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
      ReflectedService found{.name = name, .methods = {}, .streams = {}};
      for (const auto& method : service.method()) {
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

std::optional<std::vector<std::string>> ListServices(cloud::Tunnel& tunnel,
                                                     std::chrono::milliseconds timeout,
                                                     std::string* error) {
  auto dialogue = std::make_shared<ListDialogue>();
  *error = WaitedDialogue::Run(tunnel, ListServicesRequest(), timeout, dialogue);
  if (!error->empty()) return std::nullopt;
  return std::move(dialogue->names);
}

std::optional<DescribedFile> DescribeFile(cloud::Tunnel& tunnel, const std::string& symbol_or_file,
                                          std::chrono::milliseconds timeout, std::string* error) {
  ServerReflectionRequest first;
  if (symbol_or_file.ends_with(".proto")) {
    first.set_file_by_filename(symbol_or_file);
  } else {
    first.set_file_containing_symbol(symbol_or_file);
  }
  auto dialogue = std::make_shared<DescribeDialogue>();
  *error = WaitedDialogue::Run(tunnel, first, timeout, dialogue);
  if (!error->empty()) return std::nullopt;
  DescribedFile described;
  described.pool = std::make_unique<google::protobuf::DescriptorPool>();
  std::set<std::string> visiting;
  described.file =
      BuildInOrder(dialogue->main_file, dialogue->files, described.pool.get(), &visiting, error);
  if (described.file == nullptr) return std::nullopt;
  return described;
}

}  // namespace robotagent::robotcloud
