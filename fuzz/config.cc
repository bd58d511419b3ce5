// The configuration file as the program reads it at start-up: any bytes
// decode to a record (or an error) without harm, and the completed record
// keeps its promises.

#include "config/config.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace config = tarvex::config;
  const std::string_view yaml(reinterpret_cast<const char*>(data), size);

  config::ClientConfig cfg;
  // Start-up goes on with what was decoded, whatever the error.
  config::Decode(yaml, cfg);
  config::FillDefaults(cfg);
  config::Normalise(cfg);
  FUZZ_CHECK(cfg.ProxyPort != 0 && !cfg.Admin.empty() && !cfg.Mode.empty());
  for (const config::ServerIp& s : cfg.ServerIps) {
    FUZZ_CHECK(s.Eadd.find(':') != std::string::npos);
    FUZZ_CHECK(s.Iadd.find(':') != std::string::npos);
  }
  config::ConfigLine(cfg);
  return 0;
}
