#include "utils/descriptors.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace tarvex::utils {

std::optional<uint64_t> DescriptorLimit() {
#ifdef _WIN32
  return std::nullopt;
#else
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
#endif
}

uint64_t DescriptorReserve(uint64_t limit) {
  // Enough for a log file per severity, an admin exchange and a few health
  // checks and dials at once; a small cap keeps an eighth.
  constexpr uint64_t kReserve = 64;
  return limit >= 8 * kReserve ? kReserve : limit / 8;
}

bool IntoDescriptorReserve(uint64_t handle) {
  // The cap is read once: the servers ask on every accept.
  static const std::optional<uint64_t> limit = DescriptorLimit();
  if (!limit) return false;
  return handle + DescriptorReserve(*limit) >= *limit;
}

std::optional<uint64_t> CopyOutOfReserve(uint64_t handle) {
#ifdef _WIN32
  (void)handle;
  return std::nullopt;
#else
  const int copy = dup(static_cast<int>(handle));
  if (copy < 0) return std::nullopt;
  if (IntoDescriptorReserve(static_cast<uint64_t>(copy))) {
    close(copy);
    return std::nullopt;
  }
  return static_cast<uint64_t>(copy);
#endif
}

void CloseDescriptor(uint64_t handle) {
#ifdef _WIN32
  (void)handle;
#else
  close(static_cast<int>(handle));
#endif
}

}  // namespace tarvex::utils
