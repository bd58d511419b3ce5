// Giving freed memory back to the system.
//
// The allocator keeps memory that the program has freed for its own reuse.
// After a burst (a thousand tunnels that opened and closed, a pool of kept
// connections that idled out) the process would stay at its peak size for
// good; `ReleaseFreeMemory` hands what is free back. It may take a few
// milliseconds and locks the allocator meanwhile, so it runs off the threads
// that move data, and only when work has just finished: `IdleTrim` decides
// when, `IdleMemory` runs it for the whole program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace tarvex::utils {

void ReleaseFreeMemory();

// Decides when memory should go back, from the work that begins and ends
// and the pools that empty; it keeps no clock of its own, so every call
// names the time. Trims come
// - once per quiet spell: when no work has begun or ended for `quiet` and
//   none is under way, or for `busy_quiet` while some is (a long tunnel or
//   a request stuck on a slow peer must not keep what the finished work
//   freed);
// - `settle` after a pool of kept connections has emptied;
// - `settle` after a burst: `burst` pieces of work ended since the peak,
//   and at most half of that peak still under way.
// Not thread-safe: `IdleMemory` guards it.
class IdleTrim {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    Clock::duration quiet = std::chrono::seconds(2);
    Clock::duration busy_quiet = std::chrono::seconds(30);
    Clock::duration settle = std::chrono::milliseconds(500);
    int64_t burst = 256;
  };

  IdleTrim() : IdleTrim(Options{}) {}
  explicit IdleTrim(Options options) : options_(options) {}

  // A request, tunnel or connection began or ended its work.
  void Began(Clock::time_point now);
  void Ended(Clock::time_point now);
  // A pool of kept connections has closed its last one.
  void PoolEmptied(Clock::time_point now);

  // Whether to give memory back now; a yes counts as done.
  bool Due(Clock::time_point now);
  // The earliest time `Due` may say yes, unless more events come first;
  // none while it has nothing to wait for.
  std::optional<Clock::time_point> NextCheck() const;

  int64_t UnderWay() const { return live_; }

 private:
  std::optional<Clock::time_point> QuietDue() const;

  const Options options_;
  int64_t live_ = 0;
  int64_t peak_ = 0;
  Clock::time_point last_change_{};
  // Nothing finished since the last trim: nothing new to give back.
  bool spell_trimmed_ = true;
  std::optional<Clock::time_point> pool_emptied_;
  std::optional<Clock::time_point> burst_seen_;
};

// The program's one `IdleTrim`, checked on the one timer its hooks set.
// The notes are cheap enough for every request: a lock and a clock
// reading; the timer is touched only when the next check moves earlier
// than it is set for, a few times per quiet spell.
class IdleMemory {
 public:
  // Starts the checks on `post`'s thread: `post` runs a job there, and
  // `arm` sets the one timer to call back at a time (replacing any set
  // before). `trim` gives memory back (the program's: idle copy blocks,
  // then `ReleaseFreeMemory`).
  struct Hooks {
    std::function<void(std::function<void()>)> post;
    std::function<void(IdleTrim::Clock::time_point, std::function<void()>)> arm;
    std::function<void()> trim;
    std::function<IdleTrim::Clock::time_point()> now = IdleTrim::Clock::now;
  };
  explicit IdleMemory(Hooks hooks, IdleTrim::Options options = {});

  void Began() { Note(&IdleTrim::Began); }
  void Ended() { Note(&IdleTrim::Ended); }
  void PoolEmptied() { Note(&IdleTrim::PoolEmptied); }

  // How many trims it has run.
  int64_t Trims() const;

 private:
  void Note(void (IdleTrim::*event)(IdleTrim::Clock::time_point));
  void Check();
  // With `mu_` held: a job for `post` when the timer must move earlier.
  std::function<void()> Rearm();

  Hooks hooks_;
  mutable std::mutex mu_;
  IdleTrim trim_;
  std::optional<IdleTrim::Clock::time_point> armed_;
  int64_t trims_ = 0;
};

}  // namespace tarvex::utils
