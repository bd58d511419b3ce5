// Command-line options.
//
// A `FlagSet` holds named options, each with a help text and a value object
// that can be set from text and shown as text. Parsing follows the program's
// single-dash convention: "-name value", "-name=value" (two dashes work too),
// booleans as "-flag" or "-flag=true|false" (a boolean never takes the next
// argument); parsing stops at the first argument that is not an option ("-"
// alone is not one), or after "--", which is consumed. The process-wide set
// is `CommandLine()`; modules enter their options there during start-up,
// before the command line is parsed.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace tarvex::utils {

// A value that an option sets.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Takes the value from text; returns the reason when the text is refused,
  // leaving the value as it was.
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Boolean options take no separate argument.
  virtual bool IsBool() const { return false; }
  // Names the kind of value in the option listing ("string", "int", "value").
  // Booleans are listed without it.
  virtual std::string TypeName() const { return "value"; }
  // Whether `text` is this kind of value's zero form, which the listing does
  // not show as a default.
  virtual bool IsZeroText(std::string_view text) const {
    return text.empty() || text == "0" || text == "false";
  }
};

// A boolean option value: accepts 1, 0, t, f, T, F, true, false, TRUE, FALSE,
// True and False.
class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return *target_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  std::string TypeName() const override { return "bool"; }

 private:
  bool* target_;
};

// A plain-text option value; every text is accepted.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return *target_; }
  std::string TypeName() const override { return "string"; }

 private:
  std::string* target_;
};

// A signed 64-bit option value written in decimal.
class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* target) : target_(target) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*target_); }
  std::string TypeName() const override { return "int"; }

 private:
  int64_t* target_;
};

// Parses a decimal integer with an optional sign that must fit in `bits`
// bits (1 to 64). The error reads `parsing "TEXT": invalid syntax` or
// `parsing "TEXT": value out of range`, for option values to hand back.
Error ParseInt(std::string_view text, int bits, int64_t* out);

// Parses the boolean spellings that `BoolValue` accepts.
bool ParseBool(std::string_view text, bool* out);

// Quotes text with double quotes, escaping quotes, backslashes, control
// characters and bytes that are not UTF-8, as option messages show values.
std::string QuoteText(std::string_view text);

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program_name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Enters an option. The value object must outlive the set; its text form
  // at this moment is the default shown in the listing. Entering a name
  // twice, an empty name, or one that starts with "-" or holds "=" is a
  // programming error and throws std::invalid_argument.
  void Var(FlagValue* value, std::string name, std::string usage);
  // Convenience options whose value lives in the set.
  bool* Bool(std::string name, bool initial, std::string usage);
  std::string* String(std::string name, std::string initial, std::string usage);
  int64_t* Int(std::string name, int64_t initial, std::string usage);
  // Options bound to a variable of the caller, which is set to `initial`.
  void BoolVar(bool* target, std::string name, bool initial, std::string usage);
  void StringVar(std::string* target, std::string name, std::string initial,
                 std::string usage);
  void IntVar(int64_t* target, std::string name, int64_t initial,
              std::string usage);

  // Returns the value entered under `name`, or null.
  FlagValue* Lookup(std::string_view name) const;

  // Parses the arguments after the program name. On `kHelp` the listing has
  // been written to `err`; on `kError` the message and the listing have.
  // The caller ends the process with status 2 in both cases.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  bool Parsed() const { return parsed_.load(std::memory_order_acquire); }
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Writes every option, in name order, with its type, help text and default.
  void PrintDefaults(std::ostream& out) const;
  // Writes "Usage of PROGRAM:", the listing and the footer.
  void PrintUsage(std::ostream& out) const;

  const std::string& program_name() const { return program_name_; }
  // Lets the entry point name the set after the program as it was invoked.
  void set_program_name(std::string name) { program_name_ = std::move(name); }
  // Text that follows the listing in the usage, for what is not an option
  // (commands, environment variables). Written as given.
  void set_usage_footer(std::string footer) {
    usage_footer_ = std::move(footer);
  }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    FlagValue* value;
    std::string default_text;
  };
  // Handles the option at `args[i]`, advancing `i` past what it used. Sets
  // `done` when `args[i]` ends the options instead.
  Outcome ParseOne(const std::vector<std::string>& args, size_t& i, bool& done,
                   std::ostream& err);
  Outcome Fail(const std::string& message, std::ostream& err) const;

  std::string program_name_;
  std::string usage_footer_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::vector<std::unique_ptr<bool>> owned_bools_;
  std::vector<std::unique_ptr<std::string>> owned_strings_;
  std::vector<std::unique_ptr<int64_t>> owned_ints_;
  std::vector<std::string> args_;
  std::atomic<bool> parsed_{false};
};

// The process-wide option set, named after the running program.
FlagSet& CommandLine();

}  // namespace tarvex::utils
