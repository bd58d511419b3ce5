// Value types of the logging options that carry structure.
//
// `Level` is the general verbosity (`v`), `moduleSpec` the per-file
// verbosity list (`vmodule`) and `traceLocation` the source location whose
// records get a stack dump (`log_backtrace_at`). Each parses its option text
// with `Set` (leaving itself unchanged when it refuses the text) and shows
// itself with `String`; the logger keeps the live copies under its lock.
// The text of `stderrthreshold` is parsed here too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "utils/error.h"

namespace tarvex::log {

using Level = int32_t;

inline constexpr std::string_view severityName[kNumSeverity] = {
    "INFO", "WARNING", "ERROR", "FATAL"};

// Refusals of `vmodule` and `log_backtrace_at` values that callers may
// recognise.
extern const tarvex::Error errVmoduleSyntax;
extern const tarvex::Error errTraceSyntax;

// Parses the text of `v`.
tarvex::Error ParseLevel(std::string_view text, Level* out);

// Looks a severity up by name, ignoring letter case.
bool severityByName(std::string_view name, Severity* out);

// Parses the text of `stderrthreshold`: a severity name in any case, or a
// decimal number (not limited to the four severities).
tarvex::Error ParseSeverity(std::string_view text, Severity* out);

struct modulePat {
  std::string pattern;
  Level level = 0;
  friend bool operator==(const modulePat&, const modulePat&) = default;
};

struct moduleSpec {
  std::vector<modulePat> filter;

  // Takes "pattern=N,pattern=N"; entries with level 0 are dropped.
  tarvex::Error Set(std::string_view text);
  // "pattern=N" per entry, joined by commas.
  std::string String() const;
};

struct traceLocation {
  std::string file;
  int64_t line = 0;

  // Takes "file.ext:N"; an empty text clears the location.
  tarvex::Error Set(std::string_view text);
  // "file:N"; an unset location reads ":0".
  std::string String() const;
  bool isSet() const { return line > 0; }
  // Compares with a record's file (reduced to its base name) and line.
  bool match(std::string_view record_file, int64_t record_line) const;
};

}  // namespace tarvex::log
