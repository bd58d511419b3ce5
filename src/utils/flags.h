// Command-line options.
//
// A `FlagSet` holds named options, each with a help text and a value object
// that can be set from text and shown as text. Parsing follows the program's
// single-dash convention: "-name value", "-name=value" (two dashes work too),
// booleans as "-flag" or "-flag=true|false" (a boolean never takes the next
// argument); parsing stops at the first argument that is not an option, or
// after "--". The process-wide set is `CommandLine()`; modules enter their
// options there during start-up, before the command line is parsed.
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
  // Takes the value from text; returns the reason when the text is refused.
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Boolean options take no separate argument.
  virtual bool IsBool() const { return false; }
  // Names the kind of value in the option listing ("string", "int", "value").
  virtual std::string TypeName() const { return "value"; }
};

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program_name);

  // Enters an option. The value object must outlive the set; its text form
  // at this moment is the default shown in the listing.
  void Var(FlagValue* value, std::string name, std::string usage);
  // Convenience options whose value lives in the set.
  bool* Bool(std::string name, bool initial, std::string usage);
  std::string* String(std::string name, std::string initial,
                      std::string usage);

  // Parses the arguments after the program name. On `kHelp` the listing has
  // been written to `err`; on `kError` the message and the listing have.
  // The caller ends the process with status 2 in both cases.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  bool Parsed() const { return parsed_.load(std::memory_order_acquire); }
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Writes every option, in name order, with its type, help text and default.
  void PrintDefaults(std::ostream& out) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    FlagValue* value;
    std::string default_text;
  };
  Error ParseOne(const std::vector<std::string>& args, size_t& i, bool& done);

  std::string program_name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::vector<std::string> args_;
  std::atomic<bool> parsed_{false};
};

// The process-wide option set, named after the running program.
FlagSet& CommandLine();

}  // namespace tarvex::utils
