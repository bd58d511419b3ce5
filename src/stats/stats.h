// Live counters of the running program, for the status page.
//
// The relays, the upstream selection, the health checks, the account and the
// exit servers report what they do here; the status server reads it all back
// as one `Snapshot`. What the data path reports (requests, bytes, tunnels,
// refusals) is counted without locks: each thread adds to a cache-line
// aligned block of its own with relaxed atomic increments, and a read sums
// the blocks. What the control path reports (health verdicts, plans, plan
// notices, the controller's state) is rare and kept behind a mutex.
//
//   stats::CountHandedOut(duration);          // the selection gave an upstream
//   stats::AnswerTimer answer(service);       // a request's wait (latency.h)
//   stats::CountFailure(stats::Reason::kRateLimited);
//   stats::AddBytes(up, down);
//   stats::ExitServer& exit = stats::Exit(lip);   // once per exit server
//   exit.Served(delay_ms);                        // per served request
//
// The free functions report to the program's one `Registry`; tests make
// registries of their own.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stats/kinds.h"
#include "stats/latency.h"
#include "utils/error.h"

namespace tarvex::stats {

// Upper bounds of the exit servers' delay buckets, in milliseconds; a last
// bucket takes everything above.
inline constexpr std::array<int64_t, 10> kDelayBounds = {
    10, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 60000};

// One exit server's figures. Its operations are lock-free (relaxed atomic
// increments); get it once per server with `Exit` and keep it.
class ExitServer {
 public:
  // One request served, `delay_ms` its delay sample (for a tunnel, its
  // whole life).
  void Served(int64_t delay_ms);
  void TunnelOpened();
  void TunnelClosed();

  struct Figures {
    uint64_t served = 0;
    uint64_t tunnels_opened = 0;
    uint64_t tunnels_closed = 0;
    uint64_t delay_sum_ms = 0;
    int64_t delay_last_ms = 0;
    int64_t delay_max_ms = 0;
    // Per bucket of `kDelayBounds`, then the one above; not cumulative.
    std::array<uint64_t, kDelayBounds.size() + 1> buckets{};
  };
  Figures Read() const;

 private:
  std::atomic<uint64_t> served_{0};
  std::atomic<uint64_t> tunnels_opened_{0};
  std::atomic<uint64_t> tunnels_closed_{0};
  std::atomic<uint64_t> delay_sum_ms_{0};
  std::atomic<int64_t> delay_last_ms_{0};
  std::atomic<int64_t> delay_max_ms_{0};
  std::array<std::atomic<uint64_t>, kDelayBounds.size() + 1> buckets_{};
};

// A plan of one service as the admin server last handed it out.
struct PlanFigures {
  int64_t pay_rate = 0;
  int64_t free_rate = 0;
  int64_t limit_free = 0;
  int64_t size_cap_mib = 0;  // 0 or less: no cap
  int64_t taken_at = 0;      // Unix seconds; 0: no plan yet
};

struct UpstreamRecord {
  std::string address;     // "ip:port"
  bool usable = false;     // the last verdict
  std::string last_error;  // of the last failed check; kept after a success
  int64_t checked_at = 0;  // Unix seconds of the last verdict
  uint64_t checks_ok = 0;
  uint64_t checks_failed = 0;
};

struct Notice {
  int64_t at = 0;  // Unix seconds
  std::string text;
};

// Where the local proxy stands. It starts once the account is logged in.
enum class LocalProxy : uint8_t {
  kNotStarted,
  kListening,
  kStopped,  // its accept loop failed for good
};

// Everything at one moment.
struct Snapshot {
  std::array<uint64_t, kServiceCount> handed_out{};
  std::array<uint64_t, kRelayCount> relayed{};
  std::array<uint64_t, kReasonCount> failures{};
  uint64_t bytes_up = 0;    // application to target
  uint64_t bytes_down = 0;  // target to application
  uint64_t tunnels_opened = 0;
  uint64_t tunnels_closed = 0;
  std::array<LatencyFigures, kServiceCount> latency{};

  uint8_t controller_state = 0;
  bool key_usable = true;  // until told otherwise
  LocalProxy local_proxy = LocalProxy::kNotStarted;
  std::string controller_failure;  // the last state failure, if any
  int64_t controller_failure_at = 0;

  std::array<PlanFigures, kServiceCount> plans{};
  std::vector<Notice> notices;            // oldest first
  std::vector<UpstreamRecord> upstreams;  // by address
  struct Exit {
    std::string address;
    ExitServer::Figures figures;
  };
  std::vector<Exit> exits;  // by address
};

class Registry {
 public:
  using WallClock = std::function<int64_t()>;  // Unix seconds

  // Upstream records kept; the one checked longest ago goes first.
  static constexpr size_t kMaxUpstreams = 64;
  static constexpr size_t kMaxNotices = 10;

  explicit Registry(WallClock now = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Data path: lock-free.
  void CountHandedOut(Service s) { Add(kHandedOut + Index(s), 1); }
  void CountRelayed(Relay r) { Add(kRelayed + Index(r), 1); }
  void CountFailure(Reason r) { Add(kFailures + Index(r), 1); }
  void AddBytes(uint64_t up, uint64_t down) {
    if (up != 0) Add(kBytesUp, up);
    if (down != 0) Add(kBytesDown, down);
  }
  void TunnelOpened() { Add(kTunnelsOpened, 1); }
  void TunnelClosed() { Add(kTunnelsClosed, 1); }
  // One request's wait for its answer (latency.h), `us` microseconds.
  void CountAnswer(Service s, int64_t us) {
    Add(kLatency + Index(s) * kLatencyBuckets + LatencyBucket(us), 1);
    Add(kLatencySums + Index(s), us > 0 ? static_cast<uint64_t>(us) : 0);
  }

  // The figures of the exit server at `address`, made on first use. Takes a
  // lock: call once per server, not per request.
  ExitServer& Exit(std::string_view address);

  // Control path: the key, the local proxy and the controller's state are
  // plain atomics; the rest take a lock.
  void SetKeyUsable(bool usable);
  void SetLocalProxy(LocalProxy state);
  void SetControllerState(uint8_t state);
  void ControllerFailed(std::string_view why);
  void PlanTaken(Service s, int64_t pay_rate, int64_t free_rate,
                 int64_t limit_free, int64_t size_cap_mib);
  void PlanNotice(std::string text);
  void UpstreamVerdict(std::string_view address, bool usable,
                       std::string_view error);

  Snapshot Read() const;

 private:
  // Counter slots of a thread's block.
  static constexpr size_t kHandedOut = 0;
  static constexpr size_t kRelayed = kHandedOut + kServiceCount;
  static constexpr size_t kFailures = kRelayed + kRelayCount;
  static constexpr size_t kBytesUp = kFailures + kReasonCount;
  static constexpr size_t kBytesDown = kBytesUp + 1;
  static constexpr size_t kTunnelsOpened = kBytesDown + 1;
  static constexpr size_t kTunnelsClosed = kTunnelsOpened + 1;
  static constexpr size_t kLatency = kTunnelsClosed + 1;
  static constexpr size_t kLatencySums =
      kLatency + kServiceCount * kLatencyBuckets;
  static constexpr size_t kSlots = kLatencySums + kServiceCount;

  // Threads beyond this many share blocks, still without a lock.
  static constexpr size_t kBlocks = 32;
  struct alignas(64) Block {
    std::array<std::atomic<uint64_t>, kSlots> slots{};
  };

  template <typename E>
  static size_t Index(E e) {
    return static_cast<size_t>(e);
  }
  static size_t ThisThreadBlock();
  void Add(size_t slot, uint64_t n) {
    blocks_[ThisThreadBlock()].slots[slot].fetch_add(n,
                                                     std::memory_order_relaxed);
  }
  int64_t Now() const;

  std::unique_ptr<Block[]> blocks_;
  std::atomic<uint8_t> controller_state_{0};
  std::atomic<bool> key_usable_{true};
  std::atomic<uint8_t> local_proxy_{0};
  WallClock now_;

  mutable std::mutex mu_;
  std::string controller_failure_;
  int64_t controller_failure_at_ = 0;
  std::array<PlanFigures, kServiceCount> plans_{};
  std::deque<Notice> notices_;
  std::map<std::string, UpstreamRecord, std::less<>> upstreams_;
  std::map<std::string, std::unique_ptr<ExitServer>, std::less<>> exits_;
};

// The program's registry.
Registry& Global();

// The program's reports, each to `Global()`.
inline void CountHandedOut(int64_t duration) {
  Global().CountHandedOut(ServiceOf(duration));
}
inline void CountRelayed(Relay r) { Global().CountRelayed(r); }
inline void CountFailure(Reason r) { Global().CountFailure(r); }
inline void AddBytes(uint64_t up, uint64_t down) {
  Global().AddBytes(up, down);
}
inline void TunnelOpened() { Global().TunnelOpened(); }
inline void TunnelClosed() { Global().TunnelClosed(); }
inline ExitServer& Exit(std::string_view address) {
  return Global().Exit(address);
}
inline void SetControllerState(uint8_t state) {
  Global().SetControllerState(state);
}
inline void SetKeyUsable(bool usable) { Global().SetKeyUsable(usable); }
inline void SetLocalProxy(LocalProxy state) { Global().SetLocalProxy(state); }
inline void ControllerFailed(const Error& err) {
  Global().ControllerFailed(err.Message());
}
inline void PlanTaken(int64_t duration, int64_t pay_rate, int64_t free_rate,
                      int64_t limit_free, int64_t size_cap_mib) {
  Global().PlanTaken(ServiceOf(duration), pay_rate, free_rate, limit_free,
                     size_cap_mib);
}
inline void UpstreamVerdict(std::string_view address, bool usable,
                            std::string_view error) {
  Global().UpstreamVerdict(address, usable, error);
}

// A plan notice as the log shows it: `format` with its "%d" replaced by
// `number` (when it has one), without the final line break.
std::string NoticeText(std::string_view format, std::optional<int64_t> number);

// Records a plan notice, `format` and `number` as they go to the log.
inline void PlanNotice(std::string_view format,
                       std::optional<int64_t> number = std::nullopt) {
  Global().PlanNotice(NoticeText(format, number));
}

}  // namespace tarvex::stats
