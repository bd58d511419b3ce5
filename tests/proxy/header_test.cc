/*
 * Tests the proxy's header helpers. They cover reading a duration header against a configured
 * default, copying and appending header values, and stripping hop-by-hop fields. They also cover
 * filling in client defaults, parsing request targets and host:port text, and taking the tail of
 * an error message. Several tests run a table of cases in a loop, each under SCOPED_TRACE so that
 * a failure names its case. The duration test drains the log capture before each case and compares
 * only what that case logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <vector>

#include "proxy/log_capture.h"
#include "proxy/token.h"
#include "proxy/util.h"

namespace tarvex::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TakeLogTexts;

// Gathers every value stored under one field name, in stored order. Lookups in http::fields ignore
// case, so "set-cookie" also finds "Set-Cookie".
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
    // Drains the capture first, so records left by an earlier case or test do not reach the
    // comparison below.
    TakeLogTexts();
    http::fields src;
    src.insert("Accept", "*/*");
    if (c.header != nullptr) src.insert("Duration", c.header);
    // By the table, an empty header falls back to the configured default. A header that fails to
    // parse logs the parse error and also falls back. A configured default that fails to parse
    // gives 0 and logs nothing.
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
  // Both values share one name, but only the first one inserted, 120, is read.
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

  // Per the checks below, values already in dst stay first, and src's values follow them in src's
  // own order. src itself is left unchanged.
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
  // Copying a fields object into itself appends each original value exactly once. The two Via
  // values become four, and the copy does not keep finding the values it has just added.
  copyHttpHeader(f, f);
  EXPECT_THAT(Values(f, "via"),
              ElementsAre("1.1 a", "1.1 b", "1.1 a", "1.1 b"));
}

TEST(AddControlHeaderTest, AppendsAfterTheApplicationsOwnValues) {
  http::request<http::string_body> r{http::verb::get, "http://example.test/",
                                     11};
  r.insert("Security_Auth", "from-app");
  // The lower-case names given here land under the same fields as kSecurityHeader and kFlowHeader.
  // They are added after the value the application set, not in place of it.
  addControlHeader(r, {{"security_auth", "token"}, {"max_flow", "5"}});
  EXPECT_THAT(Values(r, kSecurityHeader), ElementsAre("from-app", "token"));
  EXPECT_THAT(Values(r, kFlowHeader), ElementsAre("5"));
}

TEST(HopByHopTest, OneConnectionFieldsGoAndTheRestStays) {
  http::fields f;
  f.insert("Connection", "X-A, close");
  // A peer naming the length must not take the body's framing away.
  f.insert("connection", " x-b ,, content-length");
  f.insert("X-A", "1");
  f.insert("X-B", "2");
  f.insert("X-C", "3");
  for (const char* name : {"Proxy-Connection", "Keep-Alive", "TE",
                           "Transfer-Encoding", "Upgrade"}) {
    f.insert(name, "v");
  }
  f.insert("Content-Length", "5");
  f.insert(kSecurityHeader, "token");
  // Every name listed in either Connection value is removed, and the parsing copes with stray
  // spaces and an empty item. The fixed hop-by-hop names go too. Content-Length stays even though
  // the second Connection field lists it, and the security header stays.
  RemoveHopByHop(f);
  std::vector<std::string> left;
  for (const auto& field : f) left.emplace_back(field.name_string());
  // The names that survive keep their original insertion order.
  EXPECT_THAT(left, ElementsAre("X-C", "Content-Length", "security_auth"));
}

TEST(ClientDefaultsTest, UserAgentAndCompressionOnlyWhenMissing) {
  struct Case {
    const char* method;
    std::vector<std::pair<const char*, const char*>> given;
    const char* user_agent;
    const char* accept_encoding;  // null: none
  };
  const Case kCases[] = {
      {"GET", {}, "tarvex/v1.1.0526", "gzip"},
      {"POST", {{"User-Agent", "app/2"}}, "app/2", "gzip"},
      {"GET", {{"Accept-Encoding", "br"}}, "tarvex/v1.1.0526", "br"},
      {"GET", {{"Range", "bytes=0-1"}}, "tarvex/v1.1.0526", nullptr},
      {"HEAD", {}, "tarvex/v1.1.0526", nullptr},
      {"head", {}, "tarvex/v1.1.0526", "gzip"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    http::fields f;
    for (const auto& [name, value] : c.given) f.insert(name, value);
    // By the table, User-Agent is added only when it is absent. Accept-Encoding: gzip is added
    // only when that field is absent, there is no Range, and the method is not exactly "HEAD".
    // Lower-case "head" still gets gzip, so the method comparison is case-sensitive.
    AddClientDefaults(f, c.method);
    EXPECT_THAT(Values(f, "User-Agent"), ElementsAre(c.user_agent));
    if (c.accept_encoding != nullptr) {
      EXPECT_THAT(Values(f, "Accept-Encoding"), ElementsAre(c.accept_encoding));
    } else {
      EXPECT_THAT(Values(f, "Accept-Encoding"), IsEmpty());
    }
  }
}

TEST(TargetTest, AbsoluteAndOriginFormsAndNothingElse) {
  struct Case {
    const char* target;
    const char* scheme;  // null: not a target
    const char* host;
    const char* port;
    const char* path;
  };
  const Case kCases[] = {
      {"http://example.test/a?b=1#frag", "http", "example.test", "80",
       "/a?b=1"},
      {"HTTPS://u:p@example.test:8443", "https", "example.test", "8443", "/"},
      {"http://[::1]:81/x", "http", "::1", "81", "/x"},
      {"http://h?q", "http", "h", "80", "/?q"},
      {"/only/path?q", "", "", "", "/only/path?q"},
      {"ftp://files.test/f", "ftp", "files.test", "0", "/f"},
      {"http://h:0/", nullptr, nullptr, nullptr, nullptr},
      {"http://h:99999/", nullptr, nullptr, nullptr, nullptr},
      {"http:///nohost", nullptr, nullptr, nullptr, nullptr},
      {"*", nullptr, nullptr, nullptr, nullptr},
      {"example.test:443", nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    Target t;
    // By the table, the scheme is lower-cased, userinfo and fragment are dropped, and IPv6
    // brackets are removed. An empty path becomes "/", even when a query follows. http defaults to
    // port 80 and an unknown scheme to "0". An origin-form target leaves scheme, host and port
    // empty. Port 0, a port above 65535, an empty host, "*" and authority-form text are all
    // errors.
    const Error err = ParseTarget(c.target, t);
    if (c.scheme == nullptr) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(t.scheme, c.scheme);
    EXPECT_EQ(t.host_port.host, c.host);
    EXPECT_EQ(t.host_port.port, c.port);
    EXPECT_EQ(t.path, c.path);
  }
}

TEST(TargetTest, PathWithoutQuery) {
  // Only the query is dropped. A target with nothing between the authority and the query, or "*",
  // gives an empty string.
  EXPECT_EQ(TargetPath("/tarvex_gate_health?x=1"), "/tarvex_gate_health");
  EXPECT_EQ(TargetPath("http://n:1/tarvex_gate_health?x"),
            "/tarvex_gate_health");
  EXPECT_EQ(TargetPath("http://n:1?x"), "");
  EXPECT_EQ(TargetPath("*"), "");
}

TEST(SplitHostPortTest, Forms) {
  struct Case {
    const char* text;
    bool allow_zero;
    const char* host;  // null: an error
    const char* port;
  };
  const Case kCases[] = {
      {"127.0.0.2:3001", false, "127.0.0.2", "3001"},
      {"[::1]:80", false, "::1", "80"},
      {"host", false, "host", "443"},
      {":8080", false, "", "8080"},
      {"127.0.0.2:0", true, "127.0.0.2", "0"},
      {"127.0.0.2:0", false, nullptr, nullptr},
      {"[:0", true, nullptr, nullptr},
      {"::1:80", false, nullptr, nullptr},
      {"h:08x", false, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    HostPort hp;
    // "443" is the port used when the text names none, and allow_zero decides whether port 0 is
    // accepted. Unbracketed IPv6 with a port, an unclosed bracket and a non-numeric port all fail.
    const Error err = SplitHostPort(c.text, "443", hp, c.allow_zero);
    if (c.host == nullptr) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
}

TEST(LastErrorPieceTest, TextAfterTheLastColon) {
  // The piece keeps its leading space. A trailing colon gives an empty piece, and text with no
  // colon at all gives "!".
  EXPECT_EQ(LastErrorPiece("dial tcp 1.2.3.4:5: connect: refused"), " refused");
  EXPECT_EQ(LastErrorPiece("ends with a colon:"), "");
  EXPECT_EQ(LastErrorPiece("no colon"), "!");
}

}  // namespace
}  // namespace tarvex::proxy
