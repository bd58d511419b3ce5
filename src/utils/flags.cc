/*
 * Parses command-line options and prints their usage listing. A FlagSet maps each option name to a
 * FlagValue that writes parsed text into a target, which is either the caller's or one the set
 * allocates and keeps. Parse walks the arguments through ParseOne until it meets the first
 * non-option, a "--" or a failure, then keeps the rest as positional arguments. Any failure writes
 * its message and the full usage to the error stream. QuoteText renders texts for messages and for
 * the listing.
 */
#include "utils/flags.h"

#include <cstdio>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace tarvex::utils {
namespace {

// Length of the UTF-8 sequence that starts `text` at `i`, or 0 when the bytes
// there are not a well-formed sequence.
size_t Utf8Length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) {
    return static_cast<unsigned char>(text[k]);
  };
  const unsigned char c = byte(i);
  size_t n;
  uint32_t min;
  uint32_t cp;
  if (c < 0x80) return 1;
  // The lead byte fixes the length and the payload bits. For example, 0xC3 0xA9 gives n=2 and
  // cp=0x03, then (0x03<<6)|0x29 = 0xE9, which is at least 0x80, so the result is 2.
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as malformed.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not text.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Each character that QuoteText writes as a backslash escape, with its escaped form.
constexpr std::pair<char, std::string_view> kEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
    {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}, {'\v', "\\v"},
};

// Whether a default is the zero value of its option's type, which the
// listing leaves out.
bool IsZeroDefault(const FlagValue& value, const std::string& text) {
  // A string's zero value is the empty text; every other type judges its own through IsZeroText.
  if (value.TypeName() == "string") return text.empty();
  return value.IsZeroText(text);
}

}  // namespace

bool ParseBool(std::string_view text, bool* out) {
  // Only these exact spellings are accepted. Anything else, such as "yes", returns false and
  // leaves *out untouched.
  static constexpr std::string_view kTrue[] = {"1",    "t",    "T",
                                               "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0",     "f",     "F",
                                                "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) return *out = true, true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return *out = false, true;
  }
  return false;
}

Error ParseInt(std::string_view text, int bits, int64_t* out) {
  const auto fail = [&](std::string_view why) {
    return Error::New("parsing " + QuoteText(text) + ": " + std::string(why));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  // A width outside 1..64 is read as 64.
  if (bits < 1 || bits > 64) bits = 64;
  // The magnitude may reach 2^(bits-1) for a negative number.
  const uint64_t limit = (uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // The test runs before multiplying, so nothing wraps: magnitude*10+d fits only when magnitude
    // <= (limit-d)/10. The d > limit guard covers limits below 9, where limit-d would underflow.
    // For example, "128" with 8 bits fails at d=8, because 12 > 11. The loop keeps going after an
    // overflow, so a non-digit later on still reports invalid syntax.
    if (d > limit || magnitude > (limit - d) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + d;
    }
  }
  // The negation below wraps in unsigned arithmetic, so "-128" with 8 bits yields -128, and a
  // magnitude of 2^63 yields the lowest int64.
  if (overflow) return fail("value out of range");
  *out = negative ? static_cast<int64_t>(0 - magnitude)
                  : static_cast<int64_t>(magnitude);
  return {};
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    bool escaped = false;
    for (const auto& [raw, escape] : kEscapes) {
      if (c == raw) {
        out += escape;
        escaped = true;
      }
    }
    // An escaped character is always a single byte.
    if (escaped) {
      ++i;
      continue;
    }
    const size_t n = Utf8Length(text, i);
    // Control bytes, DEL and any byte that does not start a well-formed UTF-8 sequence become
    // \xNN, one byte at a time; a lone 0xFF becomes \xff. Five chars hold the four characters and
    // the terminator.
    if (u < 0x20 || u == 0x7F || n == 0) {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", u);
      out += hex;
      ++i;
    } else {
      // A well-formed sequence is copied whole.
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

Error BoolValue::Set(std::string_view text) {
  bool v;
  // A failed parse leaves the target unchanged.
  if (!ParseBool(text, &v)) return Error::New("parse error");
  *target_ = v;
  return {};
}

Error StringValue::Set(std::string_view text) {
  target_->assign(text);
  return {};
}

Error IntValue::Set(std::string_view text) {
  int64_t v;
  // Integer options always take the full 64-bit range.
  if (Error e = ParseInt(text, 64, &v)) return e;
  *target_ = v;
  return {};
}

FlagSet::FlagSet(std::string program_name)
    : program_name_(std::move(program_name)) {}

void FlagSet::Var(FlagValue* value, std::string name, std::string usage) {
  // ParseOne strips the leading dashes and splits at the first '=', so a name starting with '-' or
  // holding '=' could never be matched.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::invalid_argument("flag " + QuoteText(name) +
                                " is not a usable option name");
  }
  if (flags_.count(name) != 0) {
    throw std::invalid_argument(program_name_ + " flag redefined: " + name);
  }
  // The default shown by PrintDefaults is the value's text at this moment. This is why BoolVar,
  // StringVar and IntVar set the target before calling Var.
  Flag flag{name, std::move(usage), value, value->String()};
  flags_.emplace(std::move(name), std::move(flag));
}

bool* FlagSet::Bool(std::string name, bool initial, std::string usage) {
  // Each target sits in its own allocation, so the returned pointer stays valid as the vector
  // grows.
  bool* target = owned_bools_.emplace_back(std::make_unique<bool>()).get();
  BoolVar(target, std::move(name), initial, std::move(usage));
  return target;
}

std::string* FlagSet::String(std::string name, std::string initial,
                             std::string usage) {
  std::string* target =
      owned_strings_.emplace_back(std::make_unique<std::string>()).get();
  StringVar(target, std::move(name), std::move(initial), std::move(usage));
  return target;
}

int64_t* FlagSet::Int(std::string name, int64_t initial, std::string usage) {
  int64_t* target = owned_ints_.emplace_back(std::make_unique<int64_t>()).get();
  IntVar(target, std::move(name), initial, std::move(usage));
  return target;
}

void FlagSet::BoolVar(bool* target, std::string name, bool initial,
                      std::string usage) {
  *target = initial;
  auto value = std::make_unique<BoolValue>(target);
  Var(value.get(), std::move(name), std::move(usage));
  // Ownership moves in only after Var succeeds; if Var throws, the unique_ptr frees the value.
  owned_.push_back(std::move(value));
}

void FlagSet::StringVar(std::string* target, std::string name,
                        std::string initial, std::string usage) {
  *target = std::move(initial);
  auto value = std::make_unique<StringValue>(target);
  Var(value.get(), std::move(name), std::move(usage));
  owned_.push_back(std::move(value));
}

void FlagSet::IntVar(int64_t* target, std::string name, int64_t initial,
                     std::string usage) {
  *target = initial;
  auto value = std::make_unique<IntValue>(target);
  Var(value.get(), std::move(name), std::move(usage));
  owned_.push_back(std::move(value));
}

FlagValue* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  // Returns null for a name that was never defined.
  return it == flags_.end() ? nullptr : it->second.value;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args,
                                std::ostream& err) {
  Outcome outcome = Outcome::kOk;
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    outcome = ParseOne(args, i, done, err);
    if (outcome != Outcome::kOk) break;
  }
  // After "--", i has already passed it. After a failure, the rest starts just past the argument
  // that failed.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // The release store makes args_ and the flag values visible to any thread that reads the flag
  // with acquire ordering.
  parsed_.store(true, std::memory_order_release);
  return outcome;
}

FlagSet::Outcome FlagSet::ParseOne(const std::vector<std::string>& args,
                                   size_t& i, bool& done, std::ostream& err) {
  const std::string& arg = args[i];
  // Any argument not starting with '-', and a lone "-", ends the options and stays a positional
  // argument.
  if (arg.size() < 2 || arg[0] != '-') {
    done = true;
    return Outcome::kOk;
  }
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {
      ++i;  // "--" ends the options and is not an argument itself.
      done = true;
      return Outcome::kOk;
    }
  }
  std::string name = arg.substr(dashes);
  // Rejects forms such as "---x" and "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    ++i;
    return Fail("bad flag syntax: " + arg, err);
  }
  ++i;

  bool has_value = false;
  std::string value;
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // An undefined -help or -h prints the usage without an error message; a defined flag of that
    // name takes precedence.
    if (name == "help" || name == "h") {
      PrintUsage(err);
      return Outcome::kHelp;
    }
    return Fail("flag provided but not defined: -" + name, err);
  }
  FlagValue& flag = *it->second.value;

  // A boolean takes a value only through '='. For "-v false", v becomes true and "false" is left
  // as the first positional argument.
  if (flag.IsBool()) {
    if (!has_value) value = "true";
  } else if (!has_value) {
    if (i >= args.size()) {
      return Fail("flag needs an argument: -" + name, err);
    }
    // The next argument is taken as the value even when it starts with a dash, so "-name -x" sets
    // name to "-x".
    value = args[i++];
  }
  if (Error e = flag.Set(value)) {
    return Fail("invalid value " + QuoteText(value) + " for flag -" + name +
                    ": " + e.Message(),
                err);
  }
  return Outcome::kOk;
}

FlagSet::Outcome FlagSet::Fail(const std::string& message,
                               std::ostream& err) const {
  err << message << '\n';
  PrintUsage(err);
  return Outcome::kError;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  if (program_name_.empty()) {
    out << "Usage:\n";
  } else {
    out << "Usage of " << program_name_ << ":\n";
  }
  PrintDefaults(out);
  out << usage_footer_;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // Boolean options show no type word.
    if (!flag.value->IsBool()) {
      const std::string type = flag.value->TypeName();
      if (!type.empty()) line += " " + type;
    }
    line += "\n    \t";
    // Continuation lines of a long help text keep the indentation.
    for (char c : flag.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // Defaults equal to the type's zero value are left out; string defaults are shown quoted.
    if (!IsZeroDefault(*flag.value, flag.default_text)) {
      line += " (default ";
      line += flag.value->TypeName() == "string" ? QuoteText(flag.default_text)
                                                 : flag.default_text;
      line += ")";
    }
    out << line << '\n';
  }
}

FlagSet& CommandLine() {
  // Allocated once and never deleted, so the set stays usable while other static objects are being
  // destroyed.
  static FlagSet* const set = new FlagSet("tarvex");
  return *set;
}

}  // namespace tarvex::utils
