#include "reflection/server_reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/support/status.h>

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "grpc/reflection/v1/reflection.pb.h"

namespace robotagent::reflection {
namespace {

namespace pb = google::protobuf;
namespace v1 = grpc::reflection::v1;
using grpctunnel::Error;

// What an implementation of the service provides.
class ServerReflectionServer : public grpctunnel::ServiceImpl {
 public:
  virtual Error ServerReflectionInfo(grpctunnel::ServerStream& stream) = 0;
};

void setError(v1::ServerReflectionResponse& response, grpc::StatusCode code,
              const std::string& message) {
  v1::ErrorResponse* error = response.mutable_error_response();
  error->set_error_code(static_cast<int32_t>(code));
  error->set_error_message(message);
}

// Adds `file` and then, breadth first, those of its transitive imports not in
// `sent`, recording each one added in `sent`. The requested file is always
// added, since the client asked for it.
void addFileWithImports(const pb::FileDescriptor* file, std::unordered_set<std::string>& sent,
                        v1::FileDescriptorResponse* out) {
  std::unordered_set<const pb::FileDescriptor*> visited{file};
  std::deque<const pb::FileDescriptor*> queue{file};
  while (!queue.empty()) {
    const pb::FileDescriptor* current = queue.front();
    queue.pop_front();
    if (current == file || sent.count(current->name()) == 0) {
      sent.insert(current->name());
      pb::FileDescriptorProto proto;
      current->CopyTo(&proto);
      proto.SerializeToString(out->add_file_descriptor_proto());
    }
    for (int i = 0; i < current->dependency_count(); ++i) {
      const pb::FileDescriptor* dependency = current->dependency(i);
      if (visited.insert(dependency).second) queue.push_back(dependency);
    }
  }
}

// The file that defines the named message, enum, enum value, service,
// method, field, oneof or extension; null for anything else, packages
// included (no single file defines a package).
const pb::FileDescriptor* findFileDefining(const pb::DescriptorPool& pool,
                                           const std::string& symbol) {
  if (const auto* d = pool.FindMessageTypeByName(symbol)) return d->file();
  if (const auto* d = pool.FindEnumTypeByName(symbol)) return d->file();
  if (const auto* d = pool.FindServiceByName(symbol)) return d->file();
  if (const auto* d = pool.FindMethodByName(symbol)) return d->service()->file();
  if (const auto* d = pool.FindFieldByName(symbol)) return d->file();
  if (const auto* d = pool.FindExtensionByName(symbol)) return d->file();
  if (const auto* d = pool.FindOneofByName(symbol)) return d->containing_type()->file();
  if (const auto* d = pool.FindEnumValueByName(symbol)) return d->type()->file();
  return nullptr;
}

class serverReflectionServer final : public ServerReflectionServer {
 public:
  explicit serverReflectionServer(std::weak_ptr<grpctunnel::ServiceInfoProvider> server)
      : server_(std::move(server)) {}

  Error ServerReflectionInfo(grpctunnel::ServerStream& stream) override {
    // Names of the files this call has sent, so that each import goes out once.
    std::unordered_set<std::string> sent;
    for (;;) {
      v1::ServerReflectionRequest request;
      Error err = stream.RecvMsg(&request);
      if (err.IsEndOfStream()) return Error();
      if (err) return err;
      if (Error send = stream.SendMsg(answer(request, sent))) return send;
    }
  }

 private:
  v1::ServerReflectionResponse answer(const v1::ServerReflectionRequest& request,
                                      std::unordered_set<std::string>& sent) const {
    const pb::DescriptorPool& pool = *pb::DescriptorPool::generated_pool();
    v1::ServerReflectionResponse response;
    response.set_valid_host(request.host());
    *response.mutable_original_request() = request;

    switch (request.message_request_case()) {
      case v1::ServerReflectionRequest::kFileByFilename: {
        const pb::FileDescriptor* file = pool.FindFileByName(request.file_by_filename());
        if (file == nullptr) {
          setError(response, grpc::StatusCode::NOT_FOUND, "file not found");
        } else {
          addFileWithImports(file, sent, response.mutable_file_descriptor_response());
        }
        break;
      }
      case v1::ServerReflectionRequest::kFileContainingSymbol: {
        const pb::FileDescriptor* file = findFileDefining(pool, request.file_containing_symbol());
        if (file == nullptr) {
          setError(response, grpc::StatusCode::NOT_FOUND, "symbol not found");
        } else {
          addFileWithImports(file, sent, response.mutable_file_descriptor_response());
        }
        break;
      }
      case v1::ServerReflectionRequest::kFileContainingExtension: {
        const v1::ExtensionRequest& ext = request.file_containing_extension();
        const pb::Descriptor* type = pool.FindMessageTypeByName(ext.containing_type());
        const pb::FieldDescriptor* field =
            type == nullptr ? nullptr : pool.FindExtensionByNumber(type, ext.extension_number());
        if (type == nullptr) {
          setError(response, grpc::StatusCode::NOT_FOUND, "type not found");
        } else if (field == nullptr) {
          setError(response, grpc::StatusCode::NOT_FOUND, "extension not found");
        } else {
          addFileWithImports(field->file(), sent, response.mutable_file_descriptor_response());
        }
        break;
      }
      case v1::ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const pb::Descriptor* type =
            pool.FindMessageTypeByName(request.all_extension_numbers_of_type());
        if (type == nullptr) {
          setError(response, grpc::StatusCode::NOT_FOUND, "type not found");
          break;
        }
        std::vector<const pb::FieldDescriptor*> extensions;
        pool.FindAllExtensions(type, &extensions);
        std::vector<int> numbers;
        for (const auto* field : extensions) numbers.push_back(field->number());
        std::sort(numbers.begin(), numbers.end());
        v1::ExtensionNumberResponse* out = response.mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        for (int number : numbers) out->add_extension_number(number);
        break;
      }
      case v1::ServerReflectionRequest::kListServices: {
        std::shared_ptr<grpctunnel::ServiceInfoProvider> server = server_.lock();
        if (server == nullptr) {
          setError(response, grpc::StatusCode::UNAVAILABLE, "server is gone");
          break;
        }
        // The map is ordered by name already.
        v1::ListServiceResponse* out = response.mutable_list_services_response();
        for (const auto& [name, info] : server->GetServiceInfo())
          out->add_service()->set_name(name);
        break;
      }
      default:
        setError(response, grpc::StatusCode::INVALID_ARGUMENT, "unrecognised request");
        break;
    }
    return response;
  }

  // Weak: the server owns this object through its registry.
  const std::weak_ptr<grpctunnel::ServiceInfoProvider> server_;
};

Error serverReflectionInfoHandler(grpctunnel::ServiceImpl& impl, grpctunnel::ServerStream& stream) {
  // The registration checked the implementation's type.
  return static_cast<ServerReflectionServer&>(impl).ServerReflectionInfo(stream);
}

// The description outlives every server that holds a pointer to it.
const grpctunnel::ServiceDesc& serviceDesc() {
  static const grpctunnel::ServiceDesc desc{
      kServiceName,
      grpctunnel::HandlerType::Of<ServerReflectionServer>(),
      {},
      {{"ServerReflectionInfo", &serverReflectionInfoHandler, /*ServerStreams=*/true,
        /*ClientStreams=*/true}},
      "grpc/reflection/v1/reflection.proto",
  };
  return desc;
}

}  // namespace

void Register(const std::shared_ptr<grpctunnel::ServiceInfoProvider>& server) {
  server->RegisterService(&serviceDesc(), std::make_shared<serverReflectionServer>(server));
}

}  // namespace robotagent::reflection
