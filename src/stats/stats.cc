/*
 * Implements the exit-server figures and the Registry. Data-path counts go through Add into the
 * calling thread's block. Read sums every block, then copies the mutex-held control-path fields.
 * The program's Registry is made once by Global and is never destroyed.
 */
#include "stats/stats.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tarvex::stats {

std::optional<Reason> ReasonFromLabel(std::string_view label) {
  for (const ReasonInfo& r : kReasons) {
    // A linear search of kReasons; a label not in the table gives nullopt.
    if (r.label == label) return r.reason;
  }
  return std::nullopt;
}

void ExitServer::Served(int64_t delay_ms) {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  // A negative delay counts as 0 in the sum, the last value, the maximum and the bucket.
  const int64_t d = std::max<int64_t>(delay_ms, 0);
  served_.fetch_add(1, kRelaxed);
  delay_sum_ms_.fetch_add(static_cast<uint64_t>(d), kRelaxed);
  delay_last_ms_.store(d, kRelaxed);
  int64_t max = delay_max_ms_.load(kRelaxed);
  // On failure, compare_exchange_weak reloads `max`. The loop ends once the store succeeds or `d`
  // no longer exceeds the stored maximum.
  while (d > max && !delay_max_ms_.compare_exchange_weak(max, d, kRelaxed)) {
  }
  // Bounds are inclusive: 10 ms goes to bucket 0, 11 to bucket 1, and anything above 60000 to
  // index 10, the extra bucket.
  const auto bucket =
      std::lower_bound(kDelayBounds.begin(), kDelayBounds.end(), d) -
      kDelayBounds.begin();
  buckets_[static_cast<size_t>(bucket)].fetch_add(1, kRelaxed);
}

void ExitServer::TunnelOpened() {
  tunnels_opened_.fetch_add(1, std::memory_order_relaxed);
}

void ExitServer::TunnelClosed() {
  tunnels_closed_.fetch_add(1, std::memory_order_relaxed);
}

ExitServer::Figures ExitServer::Read() const {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  Figures f;
  // The fields are loaded one at a time with relaxed order, so one Figures can mix values from
  // slightly different moments.
  f.tunnels_closed = tunnels_closed_.load(kRelaxed);
  f.tunnels_opened = tunnels_opened_.load(kRelaxed);
  f.served = served_.load(kRelaxed);
  f.delay_sum_ms = delay_sum_ms_.load(kRelaxed);
  f.delay_last_ms = delay_last_ms_.load(kRelaxed);
  f.delay_max_ms = delay_max_ms_.load(kRelaxed);
  for (size_t i = 0; i < buckets_.size(); ++i) {
    f.buckets[i] = buckets_[i].load(kRelaxed);
  }
  return f;
}

Registry::Registry(WallClock now)
    : blocks_(new Block[kBlocks]), now_(std::move(now)) {}

Registry::~Registry() = default;

size_t Registry::ThisThreadBlock() {
  static std::atomic<size_t> next{0};
  // Each thread picks its block once, in round-robin order of its first count; the 33rd thread
  // shares block 0 with the first.
  thread_local const size_t block =
      next.fetch_add(1, std::memory_order_relaxed) % kBlocks;
  return block;
}

int64_t Registry::Now() const {
  // A clock given at construction takes precedence; otherwise Unix seconds come from the system
  // clock.
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ExitServer& Registry::Exit(std::string_view address) {
  std::lock_guard l(mu_);
  // The transparent comparator lets a string_view look up the map without making a string. The
  // unique_ptr keeps each ExitServer at a fixed address, so the returned reference stays valid as
  // the map grows.
  auto it = exits_.find(address);
  if (it == exits_.end()) {
    it = exits_.emplace(std::string(address), std::make_unique<ExitServer>())
             .first;
  }
  return *it->second;
}

void Registry::SetControllerState(uint8_t state) {
  controller_state_.store(state, std::memory_order_relaxed);
}

void Registry::SetKeyUsable(bool usable) {
  key_usable_.store(usable, std::memory_order_relaxed);
}

void Registry::SetLocalProxy(LocalProxy state) {
  local_proxy_.store(static_cast<uint8_t>(state), std::memory_order_relaxed);
}

void Registry::ControllerFailed(std::string_view why) {
  // The clock is read before the lock is taken, so a clock given at construction runs outside
  // `mu_`.
  const int64_t now = Now();
  std::lock_guard l(mu_);
  controller_failure_ = why;
  controller_failure_at_ = now;
}

void Registry::PlanTaken(Service s, int64_t pay_rate, int64_t free_rate,
                         int64_t limit_free, int64_t size_cap_mib) {
  const int64_t now = Now();
  std::lock_guard l(mu_);
  plans_[Index(s)] =
      PlanFigures{pay_rate, free_rate, limit_free, size_cap_mib, now};
}

void Registry::PlanNotice(std::string text) {
  const int64_t now = Now();
  std::lock_guard l(mu_);
  notices_.push_back(stats::Notice{now, std::move(text)});
  while (notices_.size() > kMaxNotices) notices_.pop_front();
}

void Registry::UpstreamVerdict(std::string_view address, bool usable,
                               std::string_view error) {
  const int64_t now = Now();
  std::lock_guard l(mu_);
  auto it = upstreams_.find(address);
  if (it == upstreams_.end()) {
    // A new address with the table full evicts the record with the smallest `checked_at`; a known
    // address never evicts.
    if (upstreams_.size() >= kMaxUpstreams) {
      upstreams_.erase(std::min_element(upstreams_.begin(), upstreams_.end(),
                                        [](const auto& a, const auto& b) {
                                          return a.second.checked_at <
                                                 b.second.checked_at;
                                        }));
    }
    it = upstreams_.emplace(std::string(address), UpstreamRecord{}).first;
    it->second.address = std::string(address);
  }
  UpstreamRecord& r = it->second;
  r.usable = usable;
  r.checked_at = now;
  if (usable) {
    ++r.checks_ok;
  } else {
    ++r.checks_failed;
    // Only a failure sets `last_error`, so a later success keeps the previous error text.
    r.last_error = error;
  }
}

Snapshot Registry::Read() const {
  Snapshot s;
  std::array<uint64_t, kSlots> sum{};
  for (size_t b = 0; b < kBlocks; ++b) {
    for (size_t i = 0; i < kSlots; ++i) {
      sum[i] += blocks_[b].slots[i].load(std::memory_order_relaxed);
    }
  }
  for (size_t i = 0; i < kServiceCount; ++i)
    s.handed_out[i] = sum[kHandedOut + i];
  for (size_t i = 0; i < kRelayCount; ++i) s.relayed[i] = sum[kRelayed + i];
  for (size_t i = 0; i < kReasonCount; ++i) s.failures[i] = sum[kFailures + i];
  s.bytes_up = sum[kBytesUp];
  s.bytes_down = sum[kBytesDown];
  s.tunnels_opened = sum[kTunnelsOpened];
  // Closed tunnels are capped at the opened count, so opened minus closed is never negative.
  s.tunnels_closed = std::min(sum[kTunnelsClosed], s.tunnels_opened);
  for (size_t v = 0; v < kServiceCount; ++v) {
    LatencyFigures& l = s.latency[v];
    for (size_t b = 0; b < kLatencyBuckets; ++b) {
      // The same slot layout CountAnswer writes: kLatency plus the service's row of
      // kLatencyBuckets, plus the bucket.
      l.buckets[b] = sum[kLatency + v * kLatencyBuckets + b];
    }
    l.sum_us = sum[kLatencySums + v];
  }
  s.controller_state = controller_state_.load(std::memory_order_relaxed);
  s.key_usable = key_usable_.load(std::memory_order_relaxed);
  s.local_proxy =
      static_cast<LocalProxy>(local_proxy_.load(std::memory_order_relaxed));

  // The lock is taken only after the lock-free sums. Upstreams and exits come out in the maps'
  // address order.
  std::lock_guard l(mu_);
  s.controller_failure = controller_failure_;
  s.controller_failure_at = controller_failure_at_;
  s.plans = plans_;
  s.notices.assign(notices_.begin(), notices_.end());
  for (const auto& [address, record] : upstreams_)
    s.upstreams.push_back(record);
  for (const auto& [address, exit] : exits_) {
    s.exits.push_back(Snapshot::Exit{address, exit->Read()});
  }
  return s;
}

Registry& Global() {
  // Never destroyed: relays may still count while the process ends.
  static auto* registry = new Registry();
  return *registry;
}

std::string NoticeText(std::string_view format, std::optional<int64_t> number) {
  std::string text(format);
  // Only the first "%d" is replaced; without a number, the "%d" stays in the text.
  if (const size_t at = text.find("%d"); number && at != std::string::npos) {
    text.replace(at, 2, std::to_string(*number));
  }
  // Every trailing CR and LF is stripped, not just one.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

}  // namespace tarvex::stats
