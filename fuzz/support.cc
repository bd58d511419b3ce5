#include "fuzz/support.h"

#include <string_view>

#include "log/logger.h"

// Runs once before the first input: records are dropped instead of going to
// standard error and the log files.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  tarvex::log::logging().SetTap([](tarvex::log::Severity, std::string_view) {});
  return 0;
}
