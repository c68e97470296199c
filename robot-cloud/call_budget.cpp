/*
 * Keeps the counts of calls in flight behind one mutex and hands out a move-only Slot for each
 * call taken. Take checks both bounds and raises both counts under a single lock; the Slot lowers
 * them again when it is destroyed or assigned over.
 */
#include "robot-cloud/call_budget.h"

#include <utility>

namespace robotagent::robotcloud {

// Shared by the budget and its slots, so that a slot released after the
// budget went (a call that outlives the server) touches live memory.
struct CallBudget::Counts {
  base::Mutex mu;
  std::size_t total GUARDED_BY(mu) = 0;
  // Only clients with calls in flight have an entry, so the map is bounded
  // by max_calls.
  std::map<std::string, std::size_t> per_client GUARDED_BY(mu);
};

CallBudget::Slot::Slot(std::shared_ptr<Counts> counts, std::string client)
    : counts_(std::move(counts)), client_(std::move(client)) {}

CallBudget::Slot& CallBudget::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The place already held goes back first, or overwriting counts_ would leave it counted for
    // good.
    Release();
    counts_ = std::move(other.counts_);
    client_ = std::move(other.client_);
  }
  return *this;
}

CallBudget::Slot::~Slot() { Release(); }

void CallBudget::Slot::Release() {
  // Null in a default, moved-from or released slot, so a place is given back only once.
  if (counts_ == nullptr) return;
  {
    base::MutexLock lock(counts_->mu);
    --counts_->total;
    auto it = counts_->per_client.find(client_);
    if (it != counts_->per_client.end() && --it->second == 0) counts_->per_client.erase(it);
  }
  counts_.reset();
}

CallBudget::CallBudget(CallBudgetOptions options)
    : options_(options), counts_(std::make_shared<Counts>()) {}

grpc::Status CallBudget::Take(const std::string& client, Slot* slot) {
  {
    base::MutexLock lock(counts_->mu);
    if (counts_->total >= options_.max_calls) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "this node carries " + std::to_string(counts_->total) +
                              " calls, its most (--max-calls); try again later");
    }
    std::size_t& mine = counts_->per_client[client];
    if (mine >= options_.max_client_calls) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "this client has " + std::to_string(mine) +
                              " calls in flight, its most (--max-client-calls)");
    }
    ++mine;
    // The slot is assigned after this lock ends: if it already holds a place in this budget, the
    // assignment calls Release, which locks the same mutex.
    ++counts_->total;
  }
  *slot = Slot(counts_, client);
  return grpc::Status::OK;
}

std::size_t CallBudget::calls() const {
  base::MutexLock lock(counts_->mu);
  return counts_->total;
}

std::size_t CallBudget::client_calls(const std::string& client) const {
  base::MutexLock lock(counts_->mu);
  // find, unlike operator[], adds no entry for a client without calls.
  auto it = counts_->per_client.find(client);
  return it == counts_->per_client.end() ? 0 : it->second;
}

}  // namespace robotagent::robotcloud
