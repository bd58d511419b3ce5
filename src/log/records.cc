// The record: its header ("Immdd hh:mm:ss.uuuuuu pid file:line] ") and its
// message in one of the three forms, built in a buffer of the logger's pool.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"
#include "log/logger.h"

namespace tarvex::log {
namespace {

using internal::Arg;
using internal::Form;

constexpr char kDigits[] = "0123456789";
constexpr char kSeverityChar[] = "IWEF";

// ---- Header digits, written right to left into the scratch area ----

void twoDigits(buffer* b, int i, int d) {
  b->tmp[i + 1] = kDigits[d % 10];
  d /= 10;
  b->tmp[i] = kDigits[d % 10];
}

// Fills n places from i with the last n digits of d, padded on the left.
void nDigits(buffer* b, int n, int i, unsigned d, char pad) {
  int j = n - 1;
  do {
    b->tmp[i + j] = kDigits[d % 10];
    d /= 10;
    --j;
  } while (j >= 0 && d > 0);
  for (; j >= 0; --j) b->tmp[i + j] = pad;
}

// Writes d at i with as many digits as it needs; returns their count.
int someDigits(buffer* b, int i, unsigned d) {
  int j = sizeof b->tmp;
  do {
    --j;
    b->tmp[j] = kDigits[d % 10];
    d /= 10;
  } while (d > 0);
  const int n = int(sizeof b->tmp) - j;
  std::memmove(b->tmp + i, b->tmp + j, size_t(n));
  return n;
}

// ---- Message forms ----

bool IsText(const Arg& a) {
  return a.kind == Arg::Kind::kText || a.kind == Arg::Kind::kChar;
}

bool IsInteger(const Arg& a) {
  return a.kind == Arg::Kind::kSigned || a.kind == Arg::Kind::kUnsigned ||
         a.kind == Arg::Kind::kChar;
}

template <typename T>
void AppendNumber(std::string* out, T v) {
  char digits[64];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  out->append(digits, r.ptr);
}

void AppendValue(std::string* out, const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kText:
    case Arg::Kind::kError:
      out->append(a.text);
      break;
    case Arg::Kind::kChar:
      out->push_back(static_cast<char>(a.i));
      break;
    case Arg::Kind::kSigned:
      AppendNumber(out, a.i);
      break;
    case Arg::Kind::kUnsigned:
      AppendNumber(out, a.u);
      break;
    case Arg::Kind::kBool:
      out->append(a.b ? "true" : "false");
      break;
    case Arg::Kind::kDouble:
      // Shortest text that reads back as the same number.
      AppendNumber(out, a.d);
      break;
  }
}

void AppendDecimal(std::string* out, const Arg& a) {
  if (a.kind == Arg::Kind::kUnsigned) {
    AppendNumber(out, a.u);
  } else {
    AppendNumber(out, a.i);
  }
}

void print(std::string* out, const Arg* args, size_t n) {
  bool prev_text = false;
  for (size_t i = 0; i < n; ++i) {
    const bool is_text = IsText(args[i]);
    if (i > 0 && !is_text && !prev_text) out->push_back(' ');
    AppendValue(out, args[i]);
    prev_text = is_text;
  }
}

void println(std::string* out, const Arg* args, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out->push_back(' ');
    AppendValue(out, args[i]);
  }
  out->push_back('\n');
}

// Length of the UTF-8 sequence that starts with `lead`, so that a verb
// outside ASCII is reported whole.
size_t VerbLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Fills "%s", "%v" (any value) and "%d" (integers); "%%" is a percent sign.
// Everything a caller got wrong shows in the record instead of vanishing.
void printf(std::string* out, std::string_view format, const Arg* args,
            size_t n) {
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out->append(format.substr(i));
      break;
    }
    out->append(format.substr(i, pct - i));
    if (pct + 1 >= format.size()) {
      out->append("%!(NOVERB)");
      break;
    }
    const size_t len =
        std::min(VerbLength(static_cast<unsigned char>(format[pct + 1])),
                 format.size() - pct - 1);
    const std::string_view verb = format.substr(pct + 1, len);
    i = pct + 1 + len;
    if (verb == "%") {
      out->push_back('%');
      continue;
    }
    if (next >= n) {
      out->append("%!");
      out->append(verb);
      out->append("(MISSING)");
      continue;
    }
    const Arg& a = args[next++];
    if (verb == "s" || verb == "v") {
      AppendValue(out, a);
    } else if (verb == "d" && IsInteger(a)) {
      AppendDecimal(out, a);
    } else {
      out->append("%!");
      out->append(verb);
      out->push_back('(');
      AppendValue(out, a);
      out->push_back(')');
    }
  }
  if (next < n) {
    out->append("%!(EXTRA ");
    for (size_t j = next; j < n; ++j) {
      if (j > next) out->append(", ");
      AppendValue(out, args[j]);
    }
    out->push_back(')');
  }
}

}  // namespace

// ---- The time and the source file of a record ----

LocalTime LocalNow() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  // std::localtime shares one result area; records of the same second
  // reuse the last conversion.
  static std::mutex mu;
  static std::time_t cached_t = -1;
  static std::tm cached_tm{};
  std::tm tm{};
  {
    std::lock_guard<std::mutex> lock(mu);
    if (t != cached_t) {
      if (const std::tm* local = std::localtime(&t)) {
        cached_tm = *local;
        cached_t = t;
      }
    }
    tm = cached_tm;
  }
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.microsecond = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - secs)
          .count());
  return lt;
}

std::string_view BaseName(std::string_view path) {
#ifdef _WIN32
  const size_t at = path.find_last_of("/\\");
#else
  const size_t at = path.rfind('/');
#endif
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// ---- Records ----

void Logger::formatHeader(buffer* buf, Severity s, const LocalTime& now,
                          std::string_view file, int line) {
  if (line < 0) line = 0;
  buf->tmp[0] = kSeverityChar[s];
  twoDigits(buf, 1, now.month);
  twoDigits(buf, 3, now.day);
  buf->tmp[5] = ' ';
  twoDigits(buf, 6, now.hour);
  buf->tmp[8] = ':';
  twoDigits(buf, 9, now.minute);
  buf->tmp[11] = ':';
  twoDigits(buf, 12, now.second);
  buf->tmp[14] = '.';
  nDigits(buf, 6, 15, unsigned(now.microsecond), '0');
  buf->tmp[21] = ' ';
  nDigits(buf, 7, 22, pid_ < 0 ? 0u : unsigned(pid_), ' ');
  buf->tmp[29] = ' ';
  buf->bytes.append(buf->tmp, 30);
  buf->bytes.append(file);
  buf->tmp[0] = ':';
  const int n = someDigits(buf, 1, unsigned(line));
  buf->tmp[n + 1] = ']';
  buf->tmp[n + 2] = ' ';
  buf->bytes.append(buf->tmp, size_t(n) + 3);
}

void Logger::Log(Severity s, Form form, std::string_view file, int line,
                 std::string_view format, const Arg* args, size_t n) {
  if (s < kInfo || s > kFatal) s = kInfo;
  std::string_view base = BaseName(file);
  if (base.empty()) {
    base = "???";
    line = 1;
  }
  const LocalTime now = env_.clock();
  buffer* buf = getBuffer();
  formatHeader(buf, s, now, base, line);
  switch (form) {
    case Form::kPrint:
      print(&buf->bytes, args, n);
      break;
    case Form::kLine:
      println(&buf->bytes, args, n);
      break;
    case Form::kFormat:
      printf(&buf->bytes, format, args, n);
      break;
  }
  if (buf->bytes.back() != '\n') buf->bytes.push_back('\n');
  output(s, buf, base, line);
}

}  // namespace tarvex::log
