// The configuration record.
//
// `ClientConfig` is read from the YAML file named by the `conf` option,
// completed with defaults and normalised once at start-up, and read-only
// afterwards. Keys match exactly, with case; unknown keys are ignored (and
// reported); a scalar given for a text key is kept as written (an
// eleven-digit bare number stays those digits). Every problem found on the
// way is also handed back as a `Problem`, for the console.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace tarvex::config {

inline constexpr std::string_view kVersion = "v1.1.0526";
inline constexpr uint64_t kDefaultProxyPort = 3000;
inline constexpr std::string_view kDefaultMode = "Cli";

// The admin base URL used when the configuration names none (a build
// setting; it ends in "/").
std::string_view DefaultAdminUrl();

// One node server entry (`serverIps`).
struct ServerIp {
  std::string Inf;   // inf: kept and logged only
  std::string Eadd;  // externalAddress: host:port after normalisation
  std::string Iadd;  // interAddress: host:port after normalisation
};

struct Options {
  std::string Duration;  // duration: holding time in seconds, as text
  // statusPort: port of the status page on 127.0.0.1; 0 turns it off. None
  // until the defaults fill it with the proxy port + 1.
  std::optional<uint64_t> StatusPort = std::nullopt;
  // keepTargetConnections: whether an exit node keeps its connections to
  // target sites between plain requests (per user, server address and
  // site); false makes one connection per request.
  bool KeepTargetConnections = true;
  // keepApplicationConnections: whether the local proxy keeps an
  // application's connection for its next request after a clean answer;
  // false answers one request per connection.
  bool KeepApplicationConnections = true;
  // allowPrivateTargets: whether an exit node connects to loopback, private,
  // link-local and other non-internet addresses, and to its own; off, so
  // that a node cannot be turned against its owner's networks.
  bool AllowPrivateTargets = false;
  // blockedTargetPorts: ports an exit node never connects to (mail, so
  // that its address is not blacklisted for spam).
  std::vector<uint16_t> BlockedTargetPorts{25, 465, 587};
};

struct ClientConfig {
  std::string Admin;                // admin
  std::string User;                 // user
  std::string Pwd;                  // pwd: never logged
  std::vector<ServerIp> ServerIps;  // serverIps
  uint64_t ProxyPort = 0;           // proxyPort
  std::string Mode;                 // mode
  Options Opt;                      // options
  // securityKey: the 16-byte token key every client and node of a
  // deployment shares (TARVEX_SECURITY_KEY overrides it); never logged.
  std::string SecurityKey;
};

// The port of the local status page on 127.0.0.1, by default the one after
// the proxy port; 0 when the page is off.
uint64_t StatusPort(const ClientConfig& cfg);

// One configuration problem found at start-up, in words for the user: the
// key, the value as written and what was expected there.
struct Problem {
  enum class Kind {
    kFile,        // the file cannot be read or is not YAML (key "conf")
    kValue,       // a value of the wrong kind, or one that cannot work
    kUnknownKey,  // a key the configuration does not know: it is ignored
  };
  Kind kind = Kind::kValue;
  std::string key;       // "proxyPort", "serverIps[1].interAddress", ...
  std::string value;     // as written, quoted; or what it is ("a list")
  std::string expected;  // what would have worked
  std::string outcome;   // what the program does instead; may be empty
  // "KEY: VALUE: expected EXPECTED; OUTCOME"
  std::string Text() const;
};

// Reads the whole file at `path` (UTF-8). The error names the step, the
// path and the system's reason ("open PATH: no such file or directory").
Error ReadConfigFile(const std::string& path, std::string& content);

// Decodes YAML text into `cfg`, key by key: a value of the wrong kind is an
// error that leaves its own field alone while the other keys are still
// decoded. Text that is not YAML, or not a mapping, is an error that sets
// nothing. The error text names the line, the column and the problem. When
// `problems` is given, each of these and each unknown key is added to it.
Error Decode(std::string_view yaml, ClientConfig& cfg,
             std::vector<Problem>* problems = nullptr);

// Fills the defaults: port 3000, the default admin URL, mode "Cli", and the
// status page on the port after the proxy port.
void FillDefaults(ClientConfig& cfg);

// Appends ":" and the proxy port to every server address that has no ":"
// (an empty address becomes ":PORT"). `Inf` is left alone.
void Normalise(ClientConfig& cfg);

// Finds the values that cannot work, after the defaults: a port past 65535,
// an admin URL that is not an absolute http(s) URL, a mode that is not one
// of the four, a duration that is not a number, a node mode without server
// entries. An admin URL without its final "/" gets it (every endpoint path
// is appended to it), which is reported too.
std::vector<Problem> Review(ClientConfig& cfg);

// The one start-up line that shows the configuration, without the password:
// &{admin user [{inf eadd iadd} ...] port mode {duration}}
std::string ConfigLine(const ClientConfig& cfg);

// Start-up steps for the file at `path` (empty: no file): read, decode,
// fill defaults, normalise, review, log "only for middle proxy" when there
// are no server entries, and log the configuration line. Every problem is
// logged as a warning, added to `problems` when given, and start-up goes on.
ClientConfig Load(const std::string& path,
                  std::vector<Problem>* problems = nullptr);

}  // namespace tarvex::config
