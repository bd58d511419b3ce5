// Captures what the process logger records, for tests that check log lines.
//
// While a `LogCapture` lives, every record goes to it instead of standard
// error or the log files; it keeps the severity and the message (the record
// without its header), exactly as the real logger built it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace tarvex::testing {

struct LoggedRecord {
  log::Severity severity;
  std::string text;  // the message, without the header and the final newline

  friend bool operator==(const LoggedRecord&, const LoggedRecord&) = default;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns the records logged since the last call and forgets them.
  std::vector<LoggedRecord> Take();
  // The messages alone, for matching.
  std::vector<std::string> TakeTexts();

 private:
  std::mutex mu_;
  std::vector<LoggedRecord> records_;
};

}  // namespace tarvex::testing
