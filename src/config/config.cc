#include "config/config.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>

#include "config/internal.h"

namespace tarvex::config {
namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";
// Values quoted in decoding errors are cut here so that a binary file does
// not become a warning of unbounded length.
constexpr size_t kMaxQuoted = 40;

// Where in the file a problem is, 1-based as editors count.
std::string Where(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0) return "";
  return "line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1) + ": ";
}

// Digits of the given set, with YAML's "_" separators allowed between them.
bool IsDigits(std::string_view s, std::string_view digits) {
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    if (digits.find(c) == std::string_view::npos) return false;
    any = true;
  }
  return any;
}

bool LooksLikeInt(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.size() > 2 && s[0] == '0') {
    const char base = s[1];
    if (base == 'x' || base == 'X') {
      return IsDigits(s.substr(2), "0123456789abcdefABCDEF");
    }
    if (base == 'o' || base == 'O') return IsDigits(s.substr(2), "01234567");
    if (base == 'b' || base == 'B') return IsDigits(s.substr(2), "01");
  }
  return IsDigits(s, "0123456789");
}

bool LooksLikeFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" ||
      s == ".NAN") {
    return true;
  }
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < s.size() &&
         (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) {
    ++i, ++mantissa_digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i, ++mantissa_digits;
    }
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  return i == s.size();
}

// The YAML kind of a node as the decoding errors name it ("!!str", "!!int",
// "!!map", ...). Plain scalars are resolved the way YAML readers do; quoted
// and block scalars are text.
std::string KindOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "!!null";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& tag = node.Tag();
  if (tag.rfind(kCoreTag, 0) == 0) return "!!" + tag.substr(kCoreTag.size());
  if (tag != "?") return tag == "!" ? "!!str" : tag;
  const std::string& s = node.Scalar();
  static constexpr std::string_view kBools[] = {
      "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes",
      "YES",  "no",   "No",   "NO",    "on",    "On",    "ON",  "off",
      "Off",  "OFF",  "y",    "Y",     "n",     "N"};
  for (std::string_view b : kBools) {
    if (s == b) return "!!bool";
  }
  if (LooksLikeInt(s)) return "!!int";
  if (LooksLikeFloat(s)) return "!!float";
  return "!!str";
}

// A value for a problem line: a scalar quoted as written, otherwise what
// kind of node it is.
std::string Shown(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "\"" + Snippet(node.Scalar()) + "\"";
    default:
      return "nothing";
  }
}

// The keys one mapping of the file knows, in the order the sample file
// lists them.
constexpr std::string_view kTopKeys[] = {
    "admin", "user", "pwd", "serverIps", "proxyPort", "mode", "options",
    "securityKey"};
constexpr std::string_view kServerKeys[] = {"inf", "externalAddress",
                                            "interAddress"};
constexpr std::string_view kOptionKeys[] = {
    "duration", "statusPort", "keepTargetConnections",
    "keepApplicationConnections", "allowPrivateTargets", "blockedTargetPorts"};

// Collects the problems of one decoding run; each names its place.
class Decoder {
 public:
  void Mismatch(const YAML::Node& node, std::string_view into,
                const std::string& key, std::string_view expected,
                std::string outcome = "the value is ignored") {
    std::string what = "cannot unmarshal " + KindOf(node);
    if (node.IsScalar()) what += " `" + Snippet(node.Scalar()) + "`";
    what += " into ";
    what += into;
    errors_.push_back(Where(node.Mark()) + what);
    problems_.push_back({Problem::Kind::kValue, key, Shown(node),
                         std::string(expected), std::move(outcome)});
  }

  void Fault(const YAML::Mark& mark, std::string_view what) {
    errors_.push_back(Where(mark) + std::string(what));
  }

  template <size_t N>
  void Unknown(const std::string& key, const std::string& prefix,
               const std::string_view (&known)[N]) {
    std::string expected = N == 1 ? "" : "one of ";
    std::string_view closest;
    size_t closest_distance = 3;
    for (size_t i = 0; i < N; ++i) {
      if (i > 0) expected += i + 1 == N ? " or " : ", ";
      expected += known[i];
      if (const size_t d = Distance(key, known[i]); d < closest_distance) {
        closest = known[i], closest_distance = d;
      }
    }
    if (!closest.empty() && key.size() > closest_distance + 1) {
      expected += " (did you mean " + prefix + std::string(closest) + "?)";
    }
    problems_.push_back({Problem::Kind::kUnknownKey, prefix + key,
                         "unknown key", std::move(expected), "ignored"});
  }

  // A text key takes the scalar as written; null clears it.
  void Text(const YAML::Node& node, std::string& out, const std::string& key) {
    if (node.IsNull()) {
      out.clear();
    } else if (node.IsScalar()) {
      out = node.Scalar();
    } else {
      Mismatch(node, "string", key, "a text");
    }
  }

  // A non-negative whole number; false, with the problem noted, for
  // anything else.
  bool Whole(const YAML::Node& node, uint64_t& out, const std::string& key) {
    if (!node.IsScalar() || KindOf(node) != "!!int" ||
        !ParseWhole(node.Scalar(), out)) {
      Mismatch(node, "uint64", key, kPortExpected);
      return false;
    }
    return true;
  }

  void Port(const YAML::Node& node, uint64_t& out) {
    if (node.IsNull()) {
      out = 0;
      return;
    }
    uint64_t value;
    if (Whole(node, value, "proxyPort")) out = value;
  }

  // Empty means the default, unlike 0, which turns the page off.
  void StatusPort(const YAML::Node& node, std::optional<uint64_t>& out) {
    if (node.IsNull()) {
      out.reset();
      return;
    }
    uint64_t value;
    if (Whole(node, value, "options.statusPort")) out = value;
  }

  // A YAML boolean; empty means the default.
  void Flag(const YAML::Node& node, bool& out, bool fallback,
            const std::string& key) {
    if (node.IsNull()) {
      out = fallback;
      return;
    }
    bool value = fallback;
    if (!node.IsScalar() || KindOf(node) != "!!bool" ||
        !YAML::convert<bool>::decode(node, value)) {
      Mismatch(node, "bool", key, "true or false");
      return;
    }
    out = value;
  }

  // A list of ports; empty means none. One that is not a port spoils the
  // whole list, which then keeps its default: a list half read could open
  // a port its owner meant to close.
  void Ports(const YAML::Node& node, std::vector<uint16_t>& out,
             const std::string& key) {
    if (node.IsNull()) {
      out.clear();
      return;
    }
    constexpr std::string_view kExpected = "a list of ports from 1 to 65535";
    if (!node.IsSequence()) {
      Mismatch(node, "[]uint16", key, kExpected);
      return;
    }
    std::vector<uint16_t> ports;
    for (const auto& entry : node) {
      uint64_t value = 0;
      if (!entry.IsScalar() || KindOf(entry) != "!!int" ||
          !ParseWhole(entry.Scalar(), value) || value == 0 || value > 65535) {
        Mismatch(entry, "uint16", key, kExpected, "the list is ignored");
        return;
      }
      ports.push_back(static_cast<uint16_t>(value));
    }
    out = std::move(ports);
  }

  void Server(const YAML::Node& node, ServerIp& out, const std::string& at) {
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      if (key == "inf") {
        Text(kv.second, out.Inf, at + key);
      } else if (key == "externalAddress") {
        Text(kv.second, out.Eadd, at + key);
      } else if (key == "interAddress") {
        Text(kv.second, out.Iadd, at + key);
      } else {
        Unknown(key, at, kServerKeys);
      }
    }
  }

  void Servers(const YAML::Node& node, std::vector<ServerIp>& out) {
    out.clear();
    if (node.IsNull()) return;
    if (!node.IsSequence()) {
      Mismatch(node, "[]ServerIp", "serverIps",
               "a list of server entries (inf, externalAddress, "
               "interAddress)");
      return;
    }
    // An entry of the wrong kind is left out; the others keep their order.
    size_t index = 0;
    for (const auto& entry : node) {
      const std::string at = "serverIps[" + std::to_string(index++) + "]";
      if (entry.IsNull()) {
        out.emplace_back();
      } else if (entry.IsMap()) {
        Server(entry, out.emplace_back(), at + ".");
      } else {
        Mismatch(entry, "ServerIp", at,
                 "a server entry with inf, externalAddress and interAddress");
      }
    }
  }

  void Opt(const YAML::Node& node, Options& out) {
    if (node.IsNull()) {
      out = Options{};
      return;
    }
    if (!node.IsMap()) {
      Mismatch(node, "Options", "options",
               "a mapping with duration, statusPort, keepTargetConnections, "
               "keepApplicationConnections, allowPrivateTargets and "
               "blockedTargetPorts");
      return;
    }
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      if (key == "duration") {
        Text(kv.second, out.Duration, "options.duration");
      } else if (key == "statusPort") {
        StatusPort(kv.second, out.StatusPort);
      } else if (key == "keepTargetConnections") {
        Flag(kv.second, out.KeepTargetConnections, true,
             "options.keepTargetConnections");
      } else if (key == "keepApplicationConnections") {
        Flag(kv.second, out.KeepApplicationConnections, true,
             "options.keepApplicationConnections");
      } else if (key == "allowPrivateTargets") {
        Flag(kv.second, out.AllowPrivateTargets, false,
             "options.allowPrivateTargets");
      } else if (key == "blockedTargetPorts") {
        Ports(kv.second, out.BlockedTargetPorts, "options.blockedTargetPorts");
      } else {
        Unknown(key, "options.", kOptionKeys);
      }
    }
  }

  void Config(const YAML::Node& root, ClientConfig& cfg) {
    // An empty document (or one of comments only) sets nothing.
    if (root.IsNull()) return;
    if (!root.IsMap()) {
      Mismatch(root, "ClientConfig", "conf",
               "a mapping of configuration keys (admin, user, pwd, ...)",
               "the file is ignored");
      return;
    }
    // Keys are taken one by one, so a bad value spoils only its own field.
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      const YAML::Node& value = kv.second;
      if (key == "admin") {
        Text(value, cfg.Admin, key);
      } else if (key == "user") {
        Text(value, cfg.User, key);
      } else if (key == "pwd") {
        Text(value, cfg.Pwd, key);
      } else if (key == "serverIps") {
        Servers(value, cfg.ServerIps);
      } else if (key == "proxyPort") {
        Port(value, cfg.ProxyPort);
      } else if (key == "mode") {
        Text(value, cfg.Mode, key);
      } else if (key == "options") {
        Opt(value, cfg.Opt);
      } else if (key == "securityKey") {
        Text(value, cfg.SecurityKey, key);
      } else {
        Unknown(key, "", kTopKeys);
      }
    }
  }

  std::vector<Problem>& problems() { return problems_; }

  Error Result() const {
    if (errors_.empty()) return {};
    if (errors_.size() == 1) return Error::New("yaml: " + errors_[0]);
    std::string text = "yaml: unmarshal errors: ";
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i > 0) text += "; ";
      text += errors_[i];
    }
    return Error::New(std::move(text));
  }

 private:
  // Reads a non-negative whole number in YAML's integer forms (decimal with
  // an optional "+", or 0x, 0o, 0b), refusing anything past 64 bits.
  static bool ParseWhole(std::string_view s, uint64_t& out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    unsigned base = 10;
    if (s.size() > 2 && s[0] == '0') {
      const char b = static_cast<char>(s[1] | 0x20);
      if (b == 'x') base = 16;
      if (b == 'o') base = 8;
      if (b == 'b') base = 2;
      if (base != 10) s.remove_prefix(2);
    }
    uint64_t value = 0;
    for (char c : s) {
      if (c == '_') continue;
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
      } else {
        return false;
      }
      if (d >= base) return false;
      if (value > (std::numeric_limits<uint64_t>::max() - d) / base) {
        return false;
      }
      value = value * base + d;
    }
    // "-0" is zero, not a negative number.
    if (negative && value != 0) return false;
    out = value;
    return true;
  }

  std::vector<std::string> errors_;
  std::vector<Problem> problems_;
};

// Finds what YAML does not allow in a stream: control characters and bytes
// that are not UTF-8. Files in UTF-16 or UTF-32 (announced by their byte
// order mark) are left to the reader, which converts them.
Error CheckCharacters(std::string_view text) {
  const auto starts = [&](std::string_view bom) {
    return text.substr(0, bom.size()) == bom;
  };
  using namespace std::string_view_literals;
  if (starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv) ||
      starts("\x00\x00\xFE\xFF"sv)) {
    return {};
  }
  int line = 1;
  int column = 1;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto at = [&] {
      return "yaml: line " + std::to_string(line) + ", column " +
             std::to_string(column) + ": ";
    };
    if (c == '\n') {
      ++line, column = 1, ++i;
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) {
      return Error::New(at() + "control characters are not allowed");
    }
    size_t n = 1;
    if (c >= 0x80) {
      uint32_t cp = 0;
      uint32_t min = 0;
      if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, cp = c & 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = c & 0x0F;
      } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = c & 0x07;
      } else {
        return Error::New(at() + "invalid UTF-8");
      }
      if (i + n > text.size()) return Error::New(at() + "invalid UTF-8");
      for (size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) return Error::New(at() + "invalid UTF-8");
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return Error::New(at() + "invalid UTF-8");
      }
    }
    i += n;
    ++column;
  }
  return {};
}

}  // namespace

// A scalar's text for an error message: control characters escaped, cut
// after kMaxQuoted bytes on a character boundary.
std::string Snippet(std::string_view text) {
  std::string out;
  size_t i = 0;
  for (; i < text.size() && out.size() < kMaxQuoted; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  // Finish a multi-byte character that the cut fell into.
  while (i < text.size() &&
         (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
    out += text[i++];
  }
  if (i < text.size()) out += "...";
  return out;
}

// Edits that turn `a` into `b`, counting a change of letter case as none,
// up to a small limit: enough to tell a misspelt key from a stranger.
size_t Distance(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (lower(a[i - 1]) != lower(b[j - 1]))});
      diagonal = above;
    }
  }
  return row[b.size()];
}

Error ReadConfigFile(const std::string& path, std::string& content) {
  const std::filesystem::path fs_path(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  if (std::filesystem::is_directory(fs_path, ec)) {
    return Error::New("read " + path + ": is a directory");
  }
  errno = 0;
  std::ifstream in(fs_path, std::ios::binary);
  if (!in) {
    const int code = errno;
    std::string why = code != 0 ? std::generic_category().message(code)
                                : std::string("cannot open file");
    // Lower-case like the other texts of the program's messages.
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] += 'a' - 'A';
    return Error::New("open " + path + ": " + why);
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error::New("read " + path + ": input/output error");
  content = std::move(text).str();
  return {};
}

Error Decode(std::string_view yaml, ClientConfig& cfg,
             std::vector<Problem>* problems) {
  const auto not_yaml = [&](Error err) {
    if (problems != nullptr) {
      problems->push_back({Problem::Kind::kFile, "conf", "not YAML",
                           "a YAML mapping of configuration keys",
                           "it is ignored (" + err.Message() + ")"});
    }
    return err;
  };
  if (Error e = CheckCharacters(yaml)) return not_yaml(e);
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::DeepRecursion& e) {
    // The reader's own words for this ("bad file") say nothing useful.
    return not_yaml(Error::New("yaml: " + Where(e.mark) + "nested too deeply"));
  } catch (const YAML::Exception& e) {
    return not_yaml(Error::New("yaml: " + Where(e.mark) + e.msg));
  } catch (const std::exception& e) {
    return not_yaml(Error::New(std::string("yaml: ") + e.what()));
  }
  Decoder decoder;
  try {
    decoder.Config(root, cfg);
  } catch (const std::exception& e) {
    // The tree has been checked node by node; this is a last resort.
    decoder.Fault(YAML::Mark::null_mark(), e.what());
  }
  if (problems != nullptr) {
    problems->insert(problems->end(), decoder.problems().begin(),
                     decoder.problems().end());
  }
  return decoder.Result();
}

}  // namespace tarvex::config
