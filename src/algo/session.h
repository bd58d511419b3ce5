// The session at the admin server, and logging in again when the server no
// longer knows it.
//
// The admin server keeps sessions in memory: after it restarts, every plan
// request and report of a running program is refused, and without a new
// login no usage or plan change would reach it again until the program
// restarts. The error catalogue has no code for a forgotten session, so the
// account judges by what follows a refusal: a plan request or a report
// refused with a non-zero code (not a transport failure, and not a plan
// answer that the catalogue gives a meaning of its own) asks for a new
// login before the next admin exchange, at most once a minute.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>

namespace tarvex::algo {

// The least time between two logins made again.
inline constexpr std::chrono::seconds kLoginAgainEvery{60};

// Whether a refused plan answer's message is the text of a catalogue error
// that says something about the plan (expired, no address, a limit): the
// server knew the session to say so, so no new login follows it.
bool IsPlanVerdict(std::string_view msg);

// Part of the account record.
struct SessionRenewal {
  // A plan request or a report has been refused since the last login. Set
  // where the refusal is read, which for a report is outside `Locker`.
  std::atomic<bool> wanted{false};
  // The Unix second of the last login made again; none before the first.
  // Guarded by `AdminLocker`.
  std::optional<double> last;

  // Whether a login is due at `now` (Unix seconds); stamps it when it is.
  bool Due(double now) {
    if (!wanted.load()) return false;
    // A clock set back puts the stamp in the future; waiting for the clock
    // to catch up could take any time.
    if (last && now - *last < static_cast<double>(kLoginAgainEvery.count()) &&
        now >= *last) {
      return false;
    }
    last = now;
    return true;
  }
};

}  // namespace tarvex::algo
