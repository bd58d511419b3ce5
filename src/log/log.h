// The process-wide logger.
//
// Every module reports through these entry points. A call becomes one record:
// a header (severity letter, local date and time to the microsecond, process
// id, source file base name and line of the call) and the message. Records go
// to standard error and/or to per-severity log files according to the options
// `logtostderr`, `alsologtostderr`, `stderrthreshold` and `log_dir`, which
// `Setup` enters on the process command line.
//
//   log::Infoln("start Running");
//   log::Errorf("proxy ip request fail %s", err);
//   log::Info("the current version is: ", kVersion, ", start work!");
//
// Values take their default text form: texts unchanged, integers in decimal,
// booleans as true/false, an `Error` as its message. The print form puts a
// blank between two values only when neither is a text; the line form puts a
// blank between every two and always ends with a newline; the format form
// fills "%s", "%d" and "%v" placeholders ("%%" is a percent sign).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "utils/error.h"
#include "utils/source_location.h"

namespace tarvex::log {

enum Severity : int32_t { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };
inline constexpr int kNumSeverity = 4;

namespace internal {

// One message value, erased to what the three forms need.
struct Arg {
  enum class Kind { kText, kSigned, kUnsigned, kBool, kDouble, kError, kChar };
  Kind kind;
  std::string_view text;  // kText; also kError (the message)
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
};

template <typename T>
Arg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  Arg a{};
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Kind::kChar;
    a.i = v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::kSigned;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::kUnsigned;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::kSigned;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::kDouble;
    a.d = v;
  } else if constexpr (std::is_same_v<D, ::tarvex::Error>) {
    a.kind = Arg::Kind::kError;
    a.text = v.Message();
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>,
                  "no text form for this type");
    a.kind = Arg::Kind::kText;
    a.text = std::string_view(v);
  }
  return a;
}

enum class Form { kPrint, kLine, kFormat };

// Builds and routes one record; `format` is used by the format form only.
void Log(Severity s, Form form, const utils::SourceLocation& loc,
         std::string_view format, const Arg* args, size_t n);

// The first value of a call, with the caller's source location. The location
// is a default argument of this converting constructor, so it is taken where
// the call is written. (Plain functions are used rather than class templates
// with deduction guides: "log::Error(e);" would then declare a variable.)
struct FirstArg {
  template <typename T>
  FirstArg(const T& v,
           const utils::SourceLocation& l = utils::SourceLocation::current())
      : arg(MakeArg(v)), loc(l) {}
  Arg arg;
  utils::SourceLocation loc;
};

struct FormatArg {
  template <typename T>
  requires std::is_convertible_v<const T&, std::string_view> FormatArg(
      const T& f,
      const utils::SourceLocation& l = utils::SourceLocation::current())
      : format(f), loc(l) {}
  std::string_view format;
  utils::SourceLocation loc;
};

template <typename... Ts>
void Emit(Severity s, Form form, const FirstArg& first, const Ts&... rest) {
  const Arg args[] = {first.arg, MakeArg(rest)...};
  Log(s, form, first.loc, {}, args, 1 + sizeof...(Ts));
}

template <typename... Ts>
void EmitFormat(Severity s, const FormatArg& f, const Ts&... vs) {
  if constexpr (sizeof...(Ts) == 0) {
    Log(s, Form::kFormat, f.loc, f.format, nullptr, 0);
  } else {
    const Arg args[] = {MakeArg(vs)...};
    Log(s, Form::kFormat, f.loc, f.format, args, sizeof...(Ts));
  }
}

}  // namespace internal

#define TARVEX_LOG_ENTRY(Name, Sev, FormKind)                          \
  inline void Name(const utils::SourceLocation& loc =                  \
                       utils::SourceLocation::current()) {             \
    internal::Log(Sev, internal::Form::FormKind, loc, {}, nullptr, 0); \
  }                                                                    \
  template <typename... Ts>                                            \
  void Name(const internal::FirstArg& first, const Ts&... rest) {      \
    internal::Emit(Sev, internal::Form::FormKind, first, rest...);     \
  }

#define TARVEX_LOG_FORMAT_ENTRY(Name, Sev)                        \
  template <typename... Ts>                                       \
  void Name(const internal::FormatArg& format, const Ts&... vs) { \
    internal::EmitFormat(Sev, format, vs...);                     \
  }

TARVEX_LOG_ENTRY(Info, kInfo, kPrint)
TARVEX_LOG_ENTRY(Infoln, kInfo, kLine)
TARVEX_LOG_FORMAT_ENTRY(Infof, kInfo)
TARVEX_LOG_ENTRY(Warning, kWarning, kPrint)
TARVEX_LOG_ENTRY(Warningln, kWarning, kLine)
TARVEX_LOG_FORMAT_ENTRY(Warningf, kWarning)
TARVEX_LOG_ENTRY(Error, kError, kPrint)
TARVEX_LOG_ENTRY(Errorln, kError, kLine)
TARVEX_LOG_FORMAT_ENTRY(Errorf, kError)
TARVEX_LOG_ENTRY(Fatal, kFatal, kPrint)
TARVEX_LOG_ENTRY(Fatalln, kFatal, kLine)
TARVEX_LOG_FORMAT_ENTRY(Fatalf, kFatal)

#undef TARVEX_LOG_ENTRY
#undef TARVEX_LOG_FORMAT_ENTRY

// Writes out and syncs every log file that holds unwritten or unsynced
// records; returns at once when there are none.
void Flush();
// Whether `Flush` would have anything to do.
bool FlushPending();

// Names the program in log file names after the first word of its command
// line (argv[0], reduced to its last path element). Call before `Setup`.
void SetProgramName(std::string_view argv0);

// Sets the logger up at program start: enters its options on the process
// command line, sets the initial threshold and starts the 30-second flush
// task. Call once, before the command line is parsed.
void Setup();

}  // namespace tarvex::log
