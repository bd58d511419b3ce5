// The start-up steps that turn the configuration file into the record and
// report it in the log.

#include <string>

#include "config/config.h"
#include "log/log.h"

namespace tarvex::config {

ClientConfig Load(const std::string& path) {
  ClientConfig cfg;
  if (!path.empty()) {
    std::string content;
    if (Error read_err = ReadConfigFile(path, content)) {
      log::Warningln(read_err);
    } else if (Error decode_err = Decode(content, cfg)) {
      log::Warningln(decode_err);
    }
  }
  FillDefaults(cfg);
  Normalise(cfg);
  if (cfg.ServerIps.empty()) log::Infoln("only for middle proxy");
  log::Info(ConfigLine(cfg));
  return cfg;
}

}  // namespace tarvex::config
