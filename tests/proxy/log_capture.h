// Captured log records for the proxy engine's unit tests.
//
// Every record the code under test logs lands here instead of on standard
// error or in files.
#pragma once

#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace tarvex::proxy::testing {

using LoggedRecord = tarvex::testing::LoggedRecord;

// Returns the records logged since the last call and forgets them.
std::vector<LoggedRecord> TakeLogs();

// The texts alone, for matching.
std::vector<std::string> TakeLogTexts();

}  // namespace tarvex::proxy::testing
