#include "utils/memory.h"

#include <algorithm>
#include <cstdlib>  // tells glibc apart (__GLIBC__)
#include <utility>
#if defined(_WIN32) || defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvex::utils {

void ReleaseFreeMemory() {
#ifdef _WIN32
  _heapmin();
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void IdleTrim::Began(Clock::time_point now) {
  ++live_;
  peak_ = std::max(peak_, live_);
  last_change_ = now;
}

void IdleTrim::Ended(Clock::time_point now) {
  // A piece of work that ended without a beginning seen here (one begun
  // before counting started) must not leave the count below nothing.
  if (live_ > 0) --live_;
  last_change_ = now;
  spell_trimmed_ = false;
  if (!burst_seen_ && peak_ - live_ >= options_.burst && live_ <= peak_ / 2) {
    burst_seen_ = now;
  }
}

void IdleTrim::PoolEmptied(Clock::time_point now) {
  if (!pool_emptied_) pool_emptied_ = now;
}

std::optional<IdleTrim::Clock::time_point> IdleTrim::QuietDue() const {
  if (spell_trimmed_) return std::nullopt;
  return last_change_ + (live_ == 0 ? options_.quiet : options_.busy_quiet);
}

std::optional<IdleTrim::Clock::time_point> IdleTrim::NextCheck() const {
  std::optional<Clock::time_point> next = QuietDue();
  for (const auto& since : {pool_emptied_, burst_seen_}) {
    if (!since) continue;
    const auto at = *since + options_.settle;
    if (!next || at < *next) next = at;
  }
  return next;
}

bool IdleTrim::Due(Clock::time_point now) {
  const auto next = NextCheck();
  if (!next || now < *next) return false;
  spell_trimmed_ = true;
  pool_emptied_.reset();
  burst_seen_.reset();
  peak_ = live_;
  return true;
}

IdleMemory::IdleMemory(Hooks hooks, IdleTrim::Options options)
    : hooks_(std::move(hooks)), trim_(options) {}

int64_t IdleMemory::Trims() const {
  std::lock_guard l(mu_);
  return trims_;
}

void IdleMemory::Note(void (IdleTrim::*event)(IdleTrim::Clock::time_point)) {
  std::function<void()> job;
  {
    std::lock_guard l(mu_);
    (trim_.*event)(hooks_.now());
    job = Rearm();
  }
  if (job) hooks_.post(std::move(job));
}

std::function<void()> IdleMemory::Rearm() {
  const auto next = trim_.NextCheck();
  if (!next || (armed_ && *armed_ <= *next)) return {};
  armed_ = next;
  // The job sets the timer to whatever is due when it runs: jobs and timer
  // expiries may cross, and the latest word is the one to keep.
  return [this] {
    std::optional<IdleTrim::Clock::time_point> at;
    {
      std::lock_guard l(mu_);
      at = armed_;
    }
    if (at) hooks_.arm(*at, [this] { Check(); });
  };
}

void IdleMemory::Check() {
  bool due;
  std::function<void()> job;
  {
    std::lock_guard l(mu_);
    armed_.reset();
    due = trim_.Due(hooks_.now());
    if (due) ++trims_;
    job = Rearm();
  }
  if (due) hooks_.trim();
  if (job) job();
}

}  // namespace tarvex::utils
