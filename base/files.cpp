/*
 * Reads and writes whole files with plain POSIX calls and turns a failure into text made of the
 * path and strerror. Both functions retry a call interrupted by a signal and close the descriptor
 * on each way out once it is open. The error pointer may be null in either.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace robotagent::base {

std::optional<std::string> ReadFile(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      contents.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error != nullptr) *error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    // Zero bytes means end of file, so an empty file yields an empty string, not nullopt.
    break;
  }
  ::close(fd);
  return contents;
}

bool WriteTextFile(const std::string& path, const std::string& contents, bool private_file,
                   std::string* error) {
  const mode_t mode = private_file ? 0600 : 0644;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    if (error != nullptr) *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // An existing file keeps its mode through O_CREAT; set it explicitly.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t written = 0;
  // write may take only part of the data, so each round goes on from what was already accepted.
  while (ok && written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // Kept before close, which may overwrite the reason a write failed.
  const int saved_errno = errno;
  // close comes first in the expression so that it runs even after a failed write; its own failure
  // counts too.
  ok = (::close(fd) == 0) && ok;
  if (!ok && error != nullptr) *error = "cannot write " + path + ": " + std::strerror(saved_errno);
  return ok;
}

}  // namespace robotagent::base
