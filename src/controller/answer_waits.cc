/*
 * Keeps, per node address, the end callbacks of requests awaiting that node's answer: `Enter`
 * files one under a fresh id, `Leave` drops it, and `NodeUnusable` removes every callback of an
 * address and runs each.
 */
#include "controller/answer_waits.h"

#include <utility>
#include <vector>

namespace tarvex::controller {

AnswerWaits::Id AnswerWaits::Enter(const std::string& addr,
                                   std::function<void()> end) {
  std::lock_guard l(mu_);
  const Id id = ++next_;
  waits_[addr].emplace(id, std::move(end));
  return id;
}

void AnswerWaits::Leave(const std::string& addr, Id id) {
  std::lock_guard l(mu_);
  const auto it = waits_.find(addr);
  if (it == waits_.end()) return;
  it->second.erase(id);
  // Empty addresses are dropped, so the map holds only nodes with live waits.
  if (it->second.empty()) waits_.erase(it);
}

void AnswerWaits::NodeUnusable(const std::string& addr) {
  std::map<Id, std::function<void()>> ended;
  {
    std::lock_guard l(mu_);
    const auto it = waits_.find(addr);
    if (it == waits_.end()) return;
    // Moving the callbacks out and erasing the entry under the lock means a racing `Leave` finds
    // nothing, so each callback runs once.
    ended.swap(it->second);
    waits_.erase(it);
  }
  // Outside the lock: an `end` may take a lock of its executor's.
  for (auto& [id, end] : ended) end();
}

AnswerWaits& ProgramAnswerWaits() {
  static auto* waits = new AnswerWaits();
  return *waits;
}

}  // namespace tarvex::controller
