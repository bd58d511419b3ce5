// How listening sockets are opened on this host.
//
// On POSIX hosts a server sets SO_REUSEADDR so that it can listen again at
// once after a restart, while connections of its previous run still linger
// in TIME_WAIT. On Windows the same option lets a second program take a
// port that is in use, so there it stays off and a busy port is an error.
#pragma once

namespace tarvex::utils {

#ifdef _WIN32
inline constexpr bool kListenReuseAddress = false;
#else
inline constexpr bool kListenReuseAddress = true;
#endif

}  // namespace tarvex::utils
