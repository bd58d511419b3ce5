#include "log/verbosity.h"

#include <limits>

namespace tarvex::log {

const tarvex::Error errVmoduleSyntax = tarvex::Error::New(
    "syntax error: expect comma-separated list of filename=N");
const tarvex::Error errTraceSyntax =
    tarvex::Error::New("syntax error: expect file:234");

namespace {

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

}  // namespace

tarvex::Error ParseDecimal(std::string_view text, int64_t min, int64_t max,
                           int64_t* out) {
  auto refuse = [&](std::string_view why) {
    std::string m = "parsing \"";
    m.append(text);
    m.append("\": ");
    m.append(why);
    return tarvex::Error::New(std::move(m));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return refuse("invalid syntax");
  // Accumulates the magnitude as unsigned so that the most negative value
  // of the range still fits.
  uint64_t limit = uint64_t(max);
  if (negative) limit = min < 0 ? uint64_t(0) - uint64_t(min) : 0;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse("invalid syntax");
    const uint64_t d = uint64_t(c - '0');
    if (d > limit || magnitude > (limit - d) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + d;
  }
  if (overflow) return refuse("value out of range");
  *out = negative ? int64_t(uint64_t(0) - magnitude) : int64_t(magnitude);
  return {};
}

tarvex::Error ParseLevel(std::string_view text, Level* out) {
  int64_t v = 0;
  if (tarvex::Error e = ParseDecimal(text, std::numeric_limits<Level>::min(),
                                     std::numeric_limits<Level>::max(), &v)) {
    return e;
  }
  *out = static_cast<Level>(v);
  return {};
}

bool severityByName(std::string_view name, Severity* out) {
  static constexpr std::string_view kNames[kNumSeverity] = {"INFO", "WARNING",
                                                            "ERROR", "FATAL"};
  for (int s = 0; s < kNumSeverity; ++s) {
    const std::string_view want = kNames[s];
    if (want.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < want.size() && same; ++i) {
      same = Upper(name[i]) == want[i];
    }
    if (same) {
      *out = static_cast<Severity>(s);
      return true;
    }
  }
  return false;
}

tarvex::Error ParseSeverity(std::string_view text, Severity* out) {
  if (severityByName(text, out)) return {};
  int64_t v = 0;
  if (tarvex::Error e = ParseDecimal(text, std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max(), &v)) {
    return e;
  }
  *out = static_cast<Severity>(v);
  return {};
}

tarvex::Error moduleSpec::Set(std::string_view text) {
  std::vector<modulePat> parsed;
  for (std::string_view piece : Split(text, ',')) {
    // Trailing or doubled commas leave empty pieces; they mean nothing.
    if (piece.empty()) continue;
    const std::vector<std::string_view> parts = Split(piece, '=');
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
      return errVmoduleSyntax;
    }
    Level level = 0;
    if (ParseLevel(parts[1], &level)) {
      return tarvex::Error::New(errVmoduleSyntax.Message());
    }
    if (level < 0)
      return tarvex::Error::New("negative value for vmodule level");
    // Level 0 is the default for every file; keeping it would only cost.
    if (level == 0) continue;
    parsed.push_back(modulePat{std::string(parts[0]), level});
  }
  filter = std::move(parsed);
  return {};
}

std::string moduleSpec::String() const {
  std::string text;
  for (size_t i = 0; i < filter.size(); ++i) {
    if (i > 0) text.push_back(',');
    text.append(filter[i].pattern);
    text.push_back('=');
    text.append(std::to_string(filter[i].level));
  }
  return text;
}

tarvex::Error traceLocation::Set(std::string_view text) {
  if (text.empty()) {
    file.clear();
    line = 0;
    return {};
  }
  const std::vector<std::string_view> parts = Split(text, ':');
  if (parts.size() != 2) return errTraceSyntax;
  if (parts[0].find('.') == std::string_view::npos) return errTraceSyntax;
  int64_t v = 0;
  if (ParseDecimal(parts[1], std::numeric_limits<int64_t>::min(),
                   std::numeric_limits<int64_t>::max(), &v)) {
    return errTraceSyntax;
  }
  if (v <= 0) return tarvex::Error::New("negative or zero value for level");
  file = std::string(parts[0]);
  line = v;
  return {};
}

std::string traceLocation::String() const {
  return file + ":" + std::to_string(line);
}

bool traceLocation::match(std::string_view record_file,
                          int64_t record_line) const {
  if (record_line != line) return false;
  const size_t slash = record_file.rfind('/');
  if (slash != std::string_view::npos) record_file.remove_prefix(slash + 1);
  return record_file == file;
}

}  // namespace tarvex::log
