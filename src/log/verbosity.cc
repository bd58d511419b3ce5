/*
 * Parses and prints the text forms of the verbosity options: numeric levels, severities by name or
 * number, the vmodule list of pattern=N pairs and the file:N trace location. Each Set parses into
 * locals and assigns the members only once the whole text is accepted, so a rejected value leaves
 * the previous one in place. String writes the accepted form back.
 */
#include "log/verbosity.h"

#include "utils/flags.h"

namespace tarvex::log {

const tarvex::Error errVmoduleSyntax = tarvex::Error::New(
    "syntax error: expect comma-separated list of filename=N");
const tarvex::Error errTraceSyntax =
    tarvex::Error::New("syntax error: expect file:234");

namespace {

// Always yields at least one piece: "" gives one empty piece, and "a,,b" gives "a", "", "b".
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

// Only ASCII letters change case.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

}  // namespace

tarvex::Error ParseLevel(std::string_view text, Level* out) {
  int64_t v = 0;
  if (tarvex::Error e = utils::ParseInt(text, 32, &v)) return e;
  *out = static_cast<Level>(v);
  return {};
}

// The candidate is upper-cased letter by letter before it is compared, so the table entries match
// only as written.
bool severityByName(std::string_view name, Severity* out) {
  for (int s = 0; s < kNumSeverity; ++s) {
    const std::string_view want = severityName[s];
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

// A name is tried first and a number second, so "2" becomes severity 2.
tarvex::Error ParseSeverity(std::string_view text, Severity* out) {
  if (severityByName(text, out)) return {};
  int64_t v = 0;
  if (tarvex::Error e = utils::ParseInt(text, 32, &v)) return e;
  *out = static_cast<Severity>(v);
  return {};
}

tarvex::Error moduleSpec::Set(std::string_view text) {
  std::vector<modulePat> parsed;
  for (std::string_view piece : Split(text, ',')) {
    // Trailing or doubled commas leave empty pieces; they mean nothing.
    if (piece.empty()) continue;
    const std::vector<std::string_view> parts = Split(piece, '=');
    // "a=1=2" gives three parts and "=3" an empty pattern; both are rejected.
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
      return errVmoduleSyntax;
    }
    Level level = 0;
    // Any level parse error is reported with the vmodule syntax message.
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

// Empty text unsets the location. Otherwise the file part must contain a dot, so "main.cc:12" is
// accepted and "main:12" is rejected.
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
  if (utils::ParseInt(parts[1], 64, &v)) return errTraceSyntax;
  if (v <= 0) return tarvex::Error::New("negative or zero value for level");
  file = std::string(parts[0]);
  line = v;
  return {};
}

std::string traceLocation::String() const {
  return file + ":" + std::to_string(line);
}

// The line is compared first, then the record's file after dropping everything up to its last
// slash, which must equal the stored file exactly.
bool traceLocation::match(std::string_view record_file,
                          int64_t record_line) const {
  if (record_line != line) return false;
  const size_t slash = record_file.rfind('/');
  if (slash != std::string_view::npos) record_file.remove_prefix(slash + 1);
  return record_file == file;
}

}  // namespace tarvex::log
