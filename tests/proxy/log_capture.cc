#include "log_capture.h"

#include <mutex>
#include <utility>

namespace tarvex::proxy::testing {
namespace {

std::mutex mu;
std::vector<LoggedRecord> records;

std::string ValueText(const log::internal::Arg& a) {
  using Kind = log::internal::Arg::Kind;
  switch (a.kind) {
    case Kind::kText:
    case Kind::kError:
      return std::string(a.text);
    case Kind::kSigned:
    case Kind::kChar:
      return std::to_string(a.i);
    case Kind::kUnsigned:
      return std::to_string(a.u);
    case Kind::kBool:
      return a.b ? "true" : "false";
    case Kind::kDouble:
      return std::to_string(a.d);
  }
  return {};
}

}  // namespace

std::vector<LoggedRecord> TakeLogs() {
  std::lock_guard lock(mu);
  return std::exchange(records, {});
}

std::vector<std::string> TakeLogTexts() {
  std::vector<std::string> texts;
  for (auto& r : TakeLogs()) texts.push_back(std::move(r.text));
  return texts;
}

}  // namespace tarvex::proxy::testing

namespace tarvex::log::internal {

// Stands in for the logger: renders the message only, without the header.
void Log(Severity s, Form form, const std::source_location&,
         std::string_view format, const Arg* args, size_t n) {
  using proxy::testing::ValueText;
  std::string text;
  if (form == Form::kFormat) {
    text = std::string(format);
  }
  for (size_t i = 0; i < n; ++i) {
    const bool texts = args[i].kind == Arg::Kind::kText ||
                       (i > 0 && args[i - 1].kind == Arg::Kind::kText);
    if (i > 0 && (form == Form::kLine || (form == Form::kPrint && !texts))) {
      text += ' ';
    }
    if (form != Form::kFormat) text += ValueText(args[i]);
  }
  std::lock_guard lock(proxy::testing::mu);
  proxy::testing::records.push_back({s, std::move(text)});
}

}  // namespace tarvex::log::internal
