#include "log_capture.h"

#include "testing/log_capture.h"

namespace tarvex::proxy::testing {
namespace {
// Installed before any test runs, so every record of the binary is seen.
tarvex::testing::LogCapture capture;
}  // namespace

std::vector<LoggedRecord> TakeLogs() { return capture.Take(); }
std::vector<std::string> TakeLogTexts() { return capture.TakeTexts(); }

}  // namespace tarvex::proxy::testing
