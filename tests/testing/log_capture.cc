/*
 * Gathers logger records for tests. The constructor installs a tap on the process logger, the tap
 * trims each record and appends it under the mutex, Take swaps the gathered records out, and the
 * destructor clears the tap.
 */
#include "testing/log_capture.h"

#include "log/logger.h"

namespace tarvex::testing {

LogCapture::LogCapture() {
  log::logging().SetTap([this](log::Severity s, std::string_view record) {
    // The header ends at the first "] "; a message may hold further lines.
    const size_t start = record.find("] ");
    // For "abc] hi\n" this yields "hi". A record without "] " is kept whole.
    std::string_view text =
        start == std::string_view::npos ? record : record.substr(start + 2);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::lock_guard lock(mu_);
    records_.push_back({s, std::string(text)});
  });
}

LogCapture::~LogCapture() { log::logging().SetTap(nullptr); }

std::vector<LoggedRecord> LogCapture::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(records_, {});
}

std::vector<std::string> LogCapture::TakeTexts() {
  std::vector<std::string> texts;
  for (auto& r : Take()) texts.push_back(std::move(r.text));
  return texts;
}

}  // namespace tarvex::testing
