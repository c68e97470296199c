// How many gateway calls the node carries at once: at most `max_calls` in
// all and `max_client_calls` for any one client, so that no client, however
// many calls it opens, can make the node hold more than its share of the
// state (and the buffered messages) each call costs.
//
// A call holds its slot from its arrival until the node is done with it on
// both sides: the client's call over and the robot's side closed (or
// forgotten after a cancel's grace), so a call the client abandoned still
// counts while the robot may send to it.
//
// Thread safety: every method may be called from any thread; a Slot may be
// released on any thread, and may outlive the budget.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include <grpcpp/support/status.h>

#include "base/sync.h"

namespace robotagent::robotcloud {

struct CallBudgetOptions {
  std::size_t max_calls = 4096;
  std::size_t max_client_calls = 256;
};

class CallBudget {
  struct Counts;

 public:
  // A call's place in the budget, given back when the slot goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    bool held() const { return counts_ != nullptr; }

   private:
    friend class CallBudget;
    Slot(std::shared_ptr<Counts> counts, std::string client);
    void Release();
    std::shared_ptr<Counts> counts_;
    std::string client_;
  };

  explicit CallBudget(CallBudgetOptions options);

  // A slot for one more call of `client` (who the client is: its address,
  // or the identity it proved); RESOURCE_EXHAUSTED with a message naming
  // the bound when the node or that client is at its most (`slot` is then
  // left empty).
  grpc::Status Take(const std::string& client, Slot* slot);

  // Calls in flight, in all and for one client.
  std::size_t calls() const;
  std::size_t client_calls(const std::string& client) const;

 private:
  const CallBudgetOptions options_;
  const std::shared_ptr<Counts> counts_;
};

}  // namespace robotagent::robotcloud
