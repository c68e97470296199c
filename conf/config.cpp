/*
 * Holds the process-wide Cfg and fills it from an INI file. SetConfig records the path, loads the
 * file, sets the defaults of the server section, maps four sections onto their records and prints
 * the result to standard output. Mapping goes through BindingsOf, whose overloads tie each key to
 * a field, so mapTo needs no code per section; Describe lists the same fields again for the dump.
 */
#include "conf/config.h"

#include <cstdint>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "conf/dump.h"
#include "conf/ini.h"
#include "log/log.h"

namespace robotagent::config {

// The records exist from the start because SetConfig writes through these pointers without a null
// check. It fills them in place, so a holder of one of them sees the loaded values.
Config Cfg{"", std::make_shared<ServerConf>(), std::make_shared<TunnelConf>(),
           std::make_shared<ApiServerConf>(), std::make_shared<OTAServerConf>()};

namespace {

// Entry of the shared error-code table for configuration failures.
constexpr std::uint32_t kErrorCodeConfigSetup = 101300007;

// A field of a section record and the key that fills it.
struct Binding {
  std::string_view key;
  // Points into the record given to BindingsOf, so a Binding must not outlive that record.
  std::string* field;
};

// A new key of this section needs an entry here to be read, and one in Describe to show in the
// dump.
std::vector<Binding> BindingsOf(ServerConf& record) {
  return {{"RunMode", &record.RunMode}, {"Address", &record.Address}};
}
std::vector<Binding> BindingsOf(TunnelConf& record) { return {{"Host", &record.Host}}; }
std::vector<Binding> BindingsOf(ApiServerConf& record) { return {{"Host", &record.Host}}; }
std::vector<Binding> BindingsOf(OTAServerConf& record) { return {{"Host", &record.Host}}; }

// Copies the keys of `section` onto the fields of `record` that bear their
// names. A missing section or key, or an empty value, leaves the field as
// it is. Returns the error text when the section cannot be mapped; with
// string fields only, nothing can fail today.
template <typename Record>
std::optional<std::string> mapTo(const ini::File& file, std::string_view section, Record& record) {
  for (const Binding& binding : BindingsOf(record)) {
    std::optional<std::string> value = file.Value(section, binding.key);
    if (value && !value->empty()) *binding.field = std::move(*value);
  }
  return std::nullopt;
}

template <typename Record>
void mapToOrDie(const ini::File& file, const std::string& section, Record& record) {
  if (std::optional<std::string> error = mapTo(file, section, record)) {
    log::Fatalf("ErrorCode: %d, Cfg.MapTo %s err: %v", kErrorCodeConfigSetup, section, *error);
  }
}

dump::Value Section(std::string type_name, const void* address, std::vector<dump::Field> fields) {
  // A null section becomes a nil reference and its fields are ignored, so callers may pass
  // whatever they built for it.
  if (address == nullptr) return dump::Value::NilReference(type_name);
  return dump::Value::Reference(type_name, address,
                                dump::Value::Record(type_name, std::move(fields)));
}

dump::Value Describe(const Config& config) {
  using dump::Value;
  const auto host_of = [](const auto& section) {
    return std::vector<dump::Field>{{"Host", Value::String(section ? section->Host : "")}};
  };
  std::vector<dump::Field> server;
  if (config.Server) {
    server = {{"RunMode", Value::String(config.Server->RunMode)},
              {"Address", Value::String(config.Server->Address)}};
  }
  return Value::Reference(
      "config.Config", &config,
      Value::Record(
          "config.Config",
          {
              {"filePath", Value::String(config.filePath)},
              {"Server", Section("config.ServerConf", config.Server.get(), server)},
              {"Tunnel", Section("config.TunnelConf", config.Tunnel.get(), host_of(config.Tunnel))},
              {"ApiServer",
               Section("config.ApiServerConf", config.ApiServer.get(), host_of(config.ApiServer))},
              {"OTAServer",
               Section("config.OTAServerConf", config.OTAServer.get(), host_of(config.OTAServer))},
          }));
}

}  // namespace

void SetConfig(const std::string& path) {
  Cfg.filePath = path;
  log::Infof("Use config file %s", path);

  ini::Result<ini::File> loaded = ini::Load(path);
  if (!loaded.ok()) {
    log::Fatalf("ErrorCode: %d, config Setup, fail to parse '%s': %v", kErrorCodeConfigSetup, path,
                loaded.error());
  }
  const ini::File& file = loaded.value();

  Cfg.Server->RunMode = "release";
  Cfg.Server->Address = "127.0.0.1:8001";

  mapToOrDie(file, "server", *Cfg.Server);
  mapToOrDie(file, "tunnel", *Cfg.Tunnel);
  mapToOrDie(file, "api_server", *Cfg.ApiServer);
  mapToOrDie(file, "ota_server", *Cfg.OTAServer);

  // Printed after the mapping, so the dump shows the values in effect, defaults included.
  std::cout << dump::Render(Describe(Cfg)) << std::flush;
}

}  // namespace robotagent::config
