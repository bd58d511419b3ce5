#include "proxy/util.h"

#include <charconv>

#include "log/log.h"

namespace tarvex::proxy {

const std::map<std::string, handerHeader, std::less<>> headerFilterList = {
    {"duration", &HeaderDurationTimeHander},
};

namespace {

// Parse errors echo what they could not read; these texts come from the
// network, so they are cut short and made printable before they reach a log.
constexpr size_t kMaxEchoed = 64;

std::string Echo(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kMaxEchoed; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += text.size() > kMaxEchoed ? "\"..." : "\"";
  return out;
}

}  // namespace

std::string_view FirstValue(const http::fields& fields, std::string_view name) {
  const auto it = fields.find(name);
  return it == fields.end() ? std::string_view()
                            : std::string_view(it->value());
}

Error ParseInt64(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  // from_chars takes a minus but not a plus; a plus must still be followed
  // by a digit ("+-5" is not a number).
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) {
    return Error::New("parsing " + Echo(text) + ": invalid syntax");
  }
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  if (ec == std::errc::result_out_of_range) {
    // Only a full run of digits is "out of range"; "9x..." is bad syntax.
    const char* p = digits.data() + (digits.front() == '-' ? 1 : 0);
    while (p != end && *p >= '0' && *p <= '9') ++p;
    if (p == end)
      return Error::New("parsing " + Echo(text) + ": value out of range");
  }
  if (ec != std::errc() || ptr != end) {
    return Error::New("parsing " + Echo(text) + ": invalid syntax");
  }
  out = v;
  return {};
}

Error HeaderDurationTimeHander(LocalHeaderInfo& hi, std::string_view value,
                               const LocalHeaderDefaults& defaults) {
  int64_t fallback = 0;
  if (!defaults.duration.empty() && ParseInt64(defaults.duration, fallback)) {
    fallback = 0;  // a bad configured default counts as none, silently
  }
  hi.Duration = fallback;
  if (value.empty()) return {};
  int64_t v = 0;
  if (Error err = ParseInt64(value, v)) return err;
  hi.Duration = v;
  return {};
}

LocalHeaderInfo LocalHeaderFilter(const http::fields& src,
                                  std::string_view default_duration) {
  LocalHeaderInfo hi;
  const LocalHeaderDefaults defaults{default_duration};
  for (const auto& [name, handler] : headerFilterList) {
    if (Error err = handler(hi, FirstValue(src, name), defaults)) {
      log::Errorln(err);
    }
  }
  return hi;
}

void copyHttpHeader(http::fields& dst, const http::fields& src) {
  if (&dst == &src) {
    // Appending to the set being walked would walk the new fields too.
    const http::fields snapshot = src;
    copyHttpHeader(dst, snapshot);
    return;
  }
  for (const auto& field : src) {
    dst.insert(field.name_string(), field.value());
  }
}

void addControlHeader(
    http::fields& r,
    const std::vector<std::pair<std::string, std::string>>& kv) {
  for (const auto& [name, value] : kv) r.insert(name, value);
}

namespace {

bool IsOws(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void RemoveHopByHop(http::fields& f) {
  // The names are collected first: erasing while walking the Connection
  // values would pull the ground from under the walk.
  std::vector<std::string> named;
  for (auto [it, end] = f.equal_range(http::field::connection); it != end;
       ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      const size_t comma = list.find(',');
      const std::string_view token = TrimOws(list.substr(0, comma));
      if (!token.empty()) named.emplace_back(token);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  for (const std::string& name : named) {
    // The length frames the body the relay passes on, whoever names it:
    // without it the next hop would read the body as a request or answer
    // of its own.
    if (http::string_to_field(name) == http::field::content_length) continue;
    f.erase(name);
  }
  // One walk over the fields: a lookup by name for each of these costs a
  // search of its own, on every head of both relays.
  for (auto it = f.begin(); it != f.end();) {
    switch (it->name()) {
      case http::field::connection:
      case http::field::proxy_connection:
      case http::field::keep_alive:
      case http::field::te:
      case http::field::transfer_encoding:
      case http::field::upgrade:
        it = f.erase(it);
        break;
      default:
        ++it;
    }
  }
}

void AddClientDefaults(http::fields& f, std::string_view method) {
  if (f.find(http::field::user_agent) == f.end()) {
    f.insert(http::field::user_agent, kDefaultUserAgent);
  }
  if (f.find(http::field::accept_encoding) == f.end() &&
      f.find(http::field::range) == f.end() && method != "HEAD") {
    f.insert(http::field::accept_encoding, "gzip");
  }
}

Error SplitHostPort(std::string_view text, std::string_view default_port,
                    HostPort& out, bool allow_zero) {
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return Error::New("address " + Echo(text) + ": missing ']'");
    }
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return Error::New("address " + Echo(text) +
                          ": unexpected text after ']'");
      }
      port = rest.substr(1);
    }
  } else if (const size_t colon = text.rfind(':');
             colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Error::New("address " + Echo(text) + ": too many colons");
    }
  }
  if (port.empty()) port = default_port;
  unsigned number = 0;
  bool ok = IsDigits(port) && port.size() <= 5;
  if (ok) {
    for (char c : port) number = number * 10 + static_cast<unsigned>(c - '0');
    ok = number <= 65535 && (number > 0 || allow_zero);
  }
  if (!ok) return Error::New("address " + Echo(text) + ": invalid port");
  out.host.assign(host);
  out.port = std::to_string(number);
  return {};
}

Error ParseTarget(std::string_view target, Target& out) {
  out = Target{};
  if (!target.empty() && target.front() == '/') {
    out.path.assign(target);
    return {};
  }
  const size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return Error::New("parse " + Echo(target) + ": not a URL");
  }
  for (char c : target.substr(0, sep)) {
    const char l = Lower(c);
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '+' ||
          l == '-' || l == '.')) {
      return Error::New("parse " + Echo(target) + ": invalid scheme");
    }
    out.scheme += l;
  }
  std::string_view rest = target.substr(sep + 3);
  const size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  // User information is never passed on to the host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A scheme the relays do not speak still parses; fetching it fails later.
  const bool known = out.scheme == "https" || out.scheme == "http";
  const std::string_view default_port = out.scheme == "https"  ? "443"
                                        : out.scheme == "http" ? "80"
                                                               : "0";
  if (Error err = SplitHostPort(authority, default_port, out.host_port,
                                /*allow_zero=*/!known)) {
    return err;
  }
  if (out.host_port.host.empty()) {
    return Error::New("parse " + Echo(target) + ": missing host");
  }
  out.authority.assign(authority);
  if (path_at == std::string_view::npos) {
    out.path = "/";
  } else {
    std::string_view path = rest.substr(path_at);
    // A fragment is the application's own business, never sent.
    path = path.substr(0, path.find('#'));
    out.path = path.empty() || path.front() != '/' ? "/" + std::string(path)
                                                   : std::string(path);
  }
  return {};
}

std::string_view TargetPath(std::string_view target) {
  if (target.empty() || target.front() != '/') {
    const size_t sep = target.find("://");
    if (sep == std::string_view::npos) return {};
    const std::string_view rest = target.substr(sep + 3);
    const size_t path_at = rest.find_first_of("/?");
    if (path_at == std::string_view::npos) return {};
    target = rest.substr(path_at);
  }
  return target.substr(0, target.find('?'));
}

std::string LastErrorPiece(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return "!";
  return std::string(text.substr(colon + 1));
}

}  // namespace tarvex::proxy
