// What follows the decoding: the defaults, the server addresses completed
// with the proxy port, the review of values that cannot work, and the
// record's line for the log.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/internal.h"

#ifndef TARVEX_DEFAULT_ADMIN_URL
#error "TARVEX_DEFAULT_ADMIN_URL must be set by the build"
#endif

namespace tarvex::config {
namespace {

// A decimal whole number with an optional sign, as the duration is read.
bool IsDecimal(std::string_view s) {
  // Only one leading sign is stripped, so "-5" and "+12" pass, while "+", "--1" and "1.5" fail.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// An http or https URL with a host, and nothing that cannot go on a request
// line: what the admin client can send to.
bool IsAbsoluteHttpUrl(std::string_view url) {
  // Bytes are read as unsigned, so control characters, the space and DEL are refused, but UTF-8
  // bytes of 0x80 and above pass.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view authority =
      url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - (sep + 3));
  // This refuses a missing host, a port without a host (":80") and any user part with "@".
  return !authority.empty() && authority.front() != ':' &&
         authority.find('@') == std::string_view::npos;
}

}  // namespace

std::string_view DefaultAdminUrl() { return TARVEX_DEFAULT_ADMIN_URL; }

uint64_t StatusPort(const ClientConfig& cfg) {
  // Once FillDefaults has run, the value is always set. Before that, the fallback is the proxy
  // port + 1.
  return cfg.Opt.StatusPort.value_or(cfg.ProxyPort + 1);
}

std::string Problem::Text() const {
  std::string text = key + ": " + value + ": expected " + expected;
  if (!outcome.empty()) text += "; " + outcome;
  return text;
}

void FillDefaults(ClientConfig& cfg) {
  // The proxy port is settled before the status port, so an unset status port becomes 3001 when
  // the proxy port is also unset.
  if (cfg.ProxyPort == 0) cfg.ProxyPort = kDefaultProxyPort;
  if (cfg.Admin.empty()) cfg.Admin = DefaultAdminUrl();
  if (cfg.Mode.empty()) cfg.Mode = kDefaultMode;
  if (!cfg.Opt.StatusPort) cfg.Opt.StatusPort = cfg.ProxyPort + 1;
}

void Normalise(ClientConfig& cfg) {
  const std::string suffix = ":" + std::to_string(cfg.ProxyPort);
  for (ServerIp& server : cfg.ServerIps) {
    if (server.Eadd.find(':') == std::string::npos) server.Eadd += suffix;
    if (server.Iadd.find(':') == std::string::npos) server.Iadd += suffix;
  }
}

std::vector<Problem> Review(ClientConfig& cfg) {
  std::vector<Problem> found;
  const auto quoted = [](std::string_view text) {
    return "\"" + Snippet(text) + "\"";
  };

  // This is only reported; the port is kept as written.
  if (cfg.ProxyPort > 65535) {
    found.push_back({Problem::Kind::kValue, "proxyPort",
                     std::to_string(cfg.ProxyPort), std::string(kPortExpected),
                     "the local proxy cannot listen"});
  }

  // An invalid URL is reported and left as it is. Only a valid one, which is never empty, gets the
  // "/" added below.
  if (!IsAbsoluteHttpUrl(cfg.Admin)) {
    found.push_back({Problem::Kind::kValue, "admin", quoted(cfg.Admin),
                     "the admin server's absolute http:// or https:// URL, "
                     "such as http://host:port/",
                     "the login cannot work"});
  } else if (cfg.Admin.back() != '/') {
    // The copy lets the problem show both the URL as written and the one now used.
    const std::string written = cfg.Admin;
    cfg.Admin += '/';
    found.push_back({Problem::Kind::kValue, "admin", quoted(written),
                     "a URL that ends in \"/\"",
                     "using " + quoted(cfg.Admin)});
  }

  static constexpr std::string_view kModes[] = {"Cli", "Nod", "Nat", "Own"};
  const bool known_mode =
      std::find(std::begin(kModes), std::end(kModes), cfg.Mode) !=
      std::end(kModes);
  if (!known_mode) {
    std::string expected = "Cli, Nod, Nat or Own, with this case";
    for (std::string_view mode : kModes) {
      // Distance ignores case, so 0 means the mode differs only in case: "cli" gives "did you mean
      // Cli?".
      if (Distance(cfg.Mode, mode) == 0) {
        expected += " (did you mean " + std::string(mode) + "?)";
      }
    }
    found.push_back({Problem::Kind::kValue, "mode", quoted(cfg.Mode),
                     std::move(expected), "the account check refuses it"});
  } else if ((cfg.Mode == "Nod" || cfg.Mode == "Own") &&
             cfg.ServerIps.empty()) {
    found.push_back({Problem::Kind::kValue, "serverIps", "none",
                     "at least one server entry in mode " + cfg.Mode,
                     "no exit server runs"});
  }

  // An empty duration is not a problem; "2m" is.
  if (!cfg.Opt.Duration.empty() && !IsDecimal(cfg.Opt.Duration)) {
    found.push_back({Problem::Kind::kValue, "options.duration",
                     quoted(cfg.Opt.Duration),
                     "a whole number of seconds (0 for a new upstream per "
                     "request, 120 to 600 to keep one)",
                     "0 is used"});
  }
  return found;
}

std::string ConfigLine(const ClientConfig& cfg) {
  std::string line = "&{";
  line += cfg.Admin;
  line += ' ';
  line += cfg.User;
  line += " [";
  for (size_t i = 0; i < cfg.ServerIps.size(); ++i) {
    const ServerIp& s = cfg.ServerIps[i];
    if (i > 0) line += ' ';
    line += '{' + s.Inf + ' ' + s.Eadd + ' ' + s.Iadd + '}';
  }
  line += "] ";
  line += std::to_string(cfg.ProxyPort);
  line += ' ';
  line += cfg.Mode;
  line += " {" + cfg.Opt.Duration + "}}";
  return line;
}

}  // namespace tarvex::config
