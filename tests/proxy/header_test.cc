#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <vector>

#include "proxy/log_capture.h"
#include "proxy/util.h"

namespace tarvex::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TakeLogTexts;

std::vector<std::string> Values(const http::fields& f, std::string_view name) {
  std::vector<std::string> out;
  auto [first, last] = f.equal_range(name);
  for (auto it = first; it != last; ++it) out.emplace_back(it->value());
  return out;
}

TEST(LocalHeaderFilterTest, DurationFromHeaderOrConfiguredDefault) {
  struct Case {
    const char* header;  // null: no duration header
    const char* configured;
    int64_t duration;
    const char* logged;  // null: nothing logged
  };
  const Case kCases[] = {
      {nullptr, "", 0, nullptr},
      {nullptr, "300", 300, nullptr},
      {"30", "300", 30, nullptr},
      {"30", "", 30, nullptr},
      {"", "300", 300, nullptr},
      {"-5", "300", -5, nullptr},
      {"+7", "", 7, nullptr},
      {"0", "300", 0, nullptr},
      // A bad configured default counts as 0, silently.
      {nullptr, "five", 0, nullptr},
      {"abc", "300", 300, "parsing \"abc\": invalid syntax"},
      {"12s", "", 0, "parsing \"12s\": invalid syntax"},
      {"99999999999999999999", "300", 300,
       "parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    TakeLogTexts();
    http::fields src;
    src.insert("Accept", "*/*");
    if (c.header != nullptr) src.insert("Duration", c.header);
    const LocalHeaderInfo hi = LocalHeaderFilter(src, c.configured);
    EXPECT_EQ(hi.Duration, c.duration);
    if (c.logged != nullptr) {
      EXPECT_THAT(TakeLogTexts(), ElementsAre(c.logged));
    } else {
      EXPECT_THAT(TakeLogTexts(), IsEmpty());
    }
    // The header travels on with the request.
    EXPECT_EQ(src.count("duration"), c.header ? 1u : 0u);
  }
}

TEST(LocalHeaderFilterTest, OnlyTheFirstDurationValueCounts) {
  http::fields src;
  src.insert("duration", "120");
  src.insert("duration", "600");
  EXPECT_EQ(LocalHeaderFilter(src, "").Duration, 120);
}

TEST(CopyHttpHeaderTest, AppendsAfterExistingValuesInOrder) {
  http::fields dst;
  dst.insert("Set-Cookie", "a=1");
  dst.insert("Content-Type", "text/plain");
  http::fields src;
  src.insert("set-cookie", "b=2");
  src.insert("X-Trace", "t1");
  src.insert("Set-Cookie", "c=3");
  src.insert("X-Trace", "t2");

  copyHttpHeader(dst, src);

  EXPECT_THAT(Values(dst, "set-cookie"), ElementsAre("a=1", "b=2", "c=3"));
  EXPECT_THAT(Values(dst, "x-trace"), ElementsAre("t1", "t2"));
  EXPECT_THAT(Values(dst, "content-type"), ElementsAre("text/plain"));
  EXPECT_THAT(Values(src, "set-cookie"), ElementsAre("b=2", "c=3"));
}

TEST(CopyHttpHeaderTest, CopyIntoItselfDoublesOnce) {
  http::fields f;
  f.insert("Via", "1.1 a");
  f.insert("Via", "1.1 b");
  copyHttpHeader(f, f);
  EXPECT_THAT(Values(f, "via"),
              ElementsAre("1.1 a", "1.1 b", "1.1 a", "1.1 b"));
}

TEST(AddControlHeaderTest, AppendsAfterTheApplicationsOwnValues) {
  http::request<http::string_body> r{http::verb::get, "http://example.test/",
                                     11};
  r.insert("Security_Auth", "from-app");
  addControlHeader(r, {{"security_auth", "token"}, {"max_flow", "5"}});
  EXPECT_THAT(Values(r, kSecurityHeader), ElementsAre("from-app", "token"));
  EXPECT_THAT(Values(r, kFlowHeader), ElementsAre("5"));
}

}  // namespace
}  // namespace tarvex::proxy
