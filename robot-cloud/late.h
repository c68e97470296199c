// A part of the node that is made after parts that already call it.
//
// The node's address holds the exposed server's port, known only once that
// server listens; the directory is made with the address, the fleet with the
// directory, and the registry with the directory's claims. By then the
// peer's arrival callback, the exposed server and the directory's change
// callback exist already: each holds the Late of what it calls and finds the
// part there once it is set, and nothing before that.
//
// Thread safety: Get and Set may be called from any thread; neither waits on
// anything but a short lock.
#pragma once

#include <memory>
#include <utility>

#include "base/sync.h"

namespace robotagent::robotcloud {

template <typename T>
class Late {
 public:
  // The part; null until Set.
  std::shared_ptr<T> Get() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return part_;
  }

  void Set(std::shared_ptr<T> part) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    part_ = std::move(part);
  }

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<T> part_ GUARDED_BY(mu_);
};

}  // namespace robotagent::robotcloud
