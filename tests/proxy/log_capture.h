// Captured log records for the proxy engine's unit tests.
//
// The test binaries define the logger's record entry themselves, so what the
// code under test logs lands here instead of on standard error or in files.
#pragma once

#include <string>
#include <vector>

#include "log/log.h"

namespace tarvex::proxy::testing {

struct LoggedRecord {
  log::Severity severity;
  std::string text;  // the message as the print or line form renders it

  friend bool operator==(const LoggedRecord&, const LoggedRecord&) = default;
};

// Returns the records logged since the last call and forgets them.
std::vector<LoggedRecord> TakeLogs();

// The texts alone, for matching.
std::vector<std::string> TakeLogTexts();

}  // namespace tarvex::proxy::testing
