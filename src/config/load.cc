// The start-up steps that turn the configuration file into the record and
// report it in the log.

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "log/log.h"

namespace tarvex::config {

ClientConfig Load(const std::string& path, std::vector<Problem>* problems) {
  ClientConfig cfg;
  std::vector<Problem> found;
  if (!path.empty()) {
    std::string content;
    if (Error read_err = ReadConfigFile(path, content)) {
      log::Warningln(read_err);
      found.push_back({Problem::Kind::kFile, "conf", "\"" + path + "\"",
                       "a configuration file that can be read",
                       "going on without it (" + read_err.Message() + ")"});
    } else if (Error decode_err = Decode(content, cfg, &found)) {
      log::Warningln(decode_err);
    }
    // The decoding warning above names every bad value; unknown keys are
    // news to the log.
    for (const Problem& p : found) {
      if (p.kind == Problem::Kind::kUnknownKey) log::Warningln(p.Text());
    }
  }
  FillDefaults(cfg);
  Normalise(cfg);
  for (Problem& p : Review(cfg)) {
    log::Warningln(p.Text());
    found.push_back(std::move(p));
  }
  if (cfg.ServerIps.empty()) log::Infoln("only for middle proxy");
  log::Info(ConfigLine(cfg));
  if (problems != nullptr) *problems = std::move(found);
  return cfg;
}

}  // namespace tarvex::config
