// Whole small files read and written at once: certificates, keys,
// configuration written by tests. Errors come back as text that names the
// file and the system's reason.
#pragma once

#include <optional>
#include <string>

namespace robotagent::base {

// The whole file, or nullopt with *error set (when error is not null).
std::optional<std::string> ReadFile(const std::string& path, std::string* error = nullptr);

// Writes `contents` to `path` in place (truncating it, so a file bound
// elsewhere sees the change); `private_file` makes it readable by the owner
// only (mode 0600, else 0644), also when it existed already. False with
// *error set on failure.
bool WriteTextFile(const std::string& path, const std::string& contents, bool private_file,
                   std::string* error);

}  // namespace robotagent::base
