// Requests waiting on a node for its answer. A health check that finds the
// node unusable ends their waits at once: a frozen node keeps its
// connections open and answers nothing, and without this a request would
// wait on it until the application gave up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvex::controller {

class AnswerWaits {
 public:
  using Id = uint64_t;

  // Registers a wait on the node at `addr` ("ip:port"); `end` is run, on
  // the checking thread, when a check finds the node unusable before
  // `Leave`. It must hand the work over to the waiter's own executor.
  Id Enter(const std::string& addr, std::function<void()> end);
  void Leave(const std::string& addr, Id id);
  // Ends every wait on `addr`, each once.
  void NodeUnusable(const std::string& addr);

 private:
  std::mutex mu_;
  Id next_ = 0;
  std::unordered_map<std::string, std::map<Id, std::function<void()>>> waits_;
};

// The waits of the program's requests; its health checks end them.
AnswerWaits& ProgramAnswerWaits();

}  // namespace tarvex::controller
