// The status server's answers: JSON, metrics, PAC and the page.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "stats/stats.h"
#include "status/fixture.h"
#include "status/render.h"

namespace tarvex::status {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(StatusMaskTest, HidesAtLeastAThirdAndAllButSevenCharacters) {
  struct Case {
    std::string_view user;
    std::string_view masked;
  };
  // Worked cases: n characters hide ceil(n/3) but at least n-7, and the rest are kept with the
  // smaller half at the front. 11 characters hide 4 and keep 3 + 4, 8 hide 3 and keep 2 + 3, 17
  // hide 10 and keep 3 + 4, and 2 hide 1 and keep only the last.
  const Case kCases[] = {
      {"13800138000", "138****8000"},
      {"", ""},
      {"1", "*"},
      {"12", "*2"},
      {"123", "1*3"},
      {"123456", "12**56"},
      {"12345678", "12***678"},
      {"13800138000138000", "138**********8000"},
      // Characters, not bytes: no character is cut in two.
      {"张三丰", "张*丰"},
      {"user名字abc", "use***abc"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MaskUser(c.user), c.masked) << c.user;
  }
}

TEST(StatusRateTest, RatesSpanTheOldestReadingOfTheLastTenSeconds) {
  using Clock = RateWindow::Clock;
  const Clock::time_point t0{};
  RateWindow w;
  // With no reading kept there is nothing to compare against, and the rate is 0.
  EXPECT_EQ(w.At(t0, {5, 5}), (Rates{0, 0}));
  w.Add(t0, {100, 10});
  EXPECT_EQ(w.At(t0, {100, 10}), (Rates{0, 0}));  // no time has passed
  // (110-100)/2 = 5 and (11-10)/2 = 0.5 per second against the reading at t0.
  EXPECT_EQ(w.At(t0 + std::chrono::seconds(2), {110, 11}), (Rates{5, 0.5}));
  for (int s = 1; s <= 12; ++s) {
    // The first counter rises by 10 each second while the second stays at 10; at second 12 the
    // oldest kept reading is second 2 at 120, so (220-120)/10 = 10, and the flat counter gives 0.
    w.Add(t0 + std::chrono::seconds(s), {100 + 10u * s, 10});
  }
  // Readings older than ten seconds before the newest are gone: the rate
  // reaches back to second 2.
  EXPECT_EQ(w.At(t0 + std::chrono::seconds(12), {220, 10}), (Rates{10, 0}));
  // A counter read lower than before (a new registry) is no negative rate.
  EXPECT_EQ(w.At(t0 + std::chrono::seconds(13), {0, 0}), (Rates{0, 0}));
}

// The paths of the JSON answer with the labels of services, relays and
// reasons written as the documentation writes them.
void CollectPaths(const json::value& v, const std::string& path,
                  std::set<std::string>& out) {
  // Keys equal to a service, relay or reason label become a placeholder, so the documented paths
  // stay the same whatever labels exist and however many.
  const auto placeholder = [](std::string_view key) -> std::string {
    for (std::string_view l : stats::kServiceLabels) {
      if (key == l) return "<service>";
    }
    for (std::string_view l : stats::kRelayLabels) {
      if (key == l) return "<kind>";
    }
    for (const stats::ReasonInfo& r : stats::kReasons) {
      if (key == r.label) return "<reason>";
    }
    return std::string(key);
  };
  if (v.is_object()) {
    for (const auto& kv : v.as_object()) {
      const std::string key = placeholder(kv.key());
      // Object keys join with dots and arrays add [] whatever their length, so every element
      // shares one path; only leaves are collected, so an empty object or array adds no path.
      CollectPaths(kv.value(), path.empty() ? key : path + "." + key, out);
    }
  } else if (v.is_array()) {
    for (const json::value& e : v.as_array()) CollectPaths(e, path + "[]", out);
  } else {
    out.insert(path);
  }
}

// The first two columns of the table rows in one section of
// docs/status.md whose second column is one of `kinds`: "name kind".
std::set<std::string> DocumentedRows(std::string_view section,
                                     std::string_view kinds) {
  // TARVEX_SOURCE_DIR comes from the build; a missing file fails the check but goes on, yielding
  // no rows and so a mismatch in the caller.
  std::ifstream in(std::string(TARVEX_SOURCE_DIR) + "/docs/status.md");
  EXPECT_TRUE(in) << "docs/status.md";
  std::set<std::string> rows;
  bool in_section = false;
  // Matches rows opening with a backquoted name and, in the second column, one of the alternatives
  // in kinds, which goes into the pattern as is.
  const std::regex row("^\\| `([^`]+)` \\| (" + std::string(kinds) + ") \\|");
  for (std::string line; std::getline(in, line);) {
    // Every second-level heading switches the section: on for the exact heading asked for, off for
    // any other.
    if (line.rfind("## ", 0) == 0) in_section = line == section;
    std::smatch m;
    if (in_section && std::regex_search(line, m, row)) {
      rows.insert(m[1].str() + " " + m[2].str());
    }
  }
  return rows;
}

std::set<std::string> DocumentedJsonFields() {
  std::set<std::string> fields;
  for (const std::string& row :
       DocumentedRows("## `/status.json`", "text|number|boolean")) {
    // Only the name is kept, since the JSON paths carry no type.
    fields.insert(row.substr(0, row.find(' ')));
  }
  return fields;
}

TEST(StatusJsonTest, EveryFieldIsDocumentedAndEveryDocumentedFieldIsThere) {
  const auto r = Busy();
  stats::Snapshot s = r->Read();
  s.key_usable = false;  // a problem, so that the banner's fields are there
  const json::value v =
      json::parse(StatusJson(s, Info(), Rates{1.5, 0}, BusyHistory(), kNow));
  std::set<std::string> paths;
  CollectPaths(v, "", paths);
  // Equal sets: a field missing from the docs and a documented field missing from the JSON both
  // fail.
  EXPECT_EQ(paths, DocumentedJsonFields());
}

TEST(StatusJsonTest, FiguresLandInTheirFields) {
  const auto r = Busy();
  const json::value v = json::parse(
      StatusJson(r->Read(), Info(), Rates{1.5, 0}, BusyHistory(), kNow));
  struct Case {
    const char* pointer;
    json::value want;
  };
  // Derived values: uptime 65 is kNow minus the start kNow-65 in Info; the dynamic rate 12 is pay
  // 10 plus free 2; tunnelsOpen 1 is 2 opened less 1 closed; the exit's average 770 is (40 +
  // 1500)/2; times kNow-5 come from Busy's clock; the static plan was never taken, so its time is
  // 0.
  const Case kCases[] = {
      {"/version", "v1.1.0526"},
      {"/mode", "Nod"},
      {"/account", "138****8000"},
      {"/localProxy", "127.0.0.1:3000"},
      {"/now", kNow},
      {"/uptimeSeconds", 65},
      {"/controller/state", "Running"},
      {"/controller/lastFailure", "帐号或密码不正确"},
      {"/controller/lastFailureAt", kNow - 5},
      {"/plan/dynamic/payRate", 10},
      {"/plan/dynamic/freeRate", 2},
      {"/plan/dynamic/rate", 12},
      {"/plan/dynamic/sizeCapMiB", 5},
      {"/plan/dynamic/takenAt", kNow - 5},
      {"/plan/static/rate", 0},
      {"/plan/static/takenAt", 0},
      {"/plan/notices/0/text",
       "HTTP动态代理当前支持的总请求数上限为：12次/秒..."},
      {"/requests/handedOut/dynamic", 3},
      {"/requests/handedOut/static", 1},
      {"/requests/ratePerSecond/dynamic", 1.5},
      {"/requests/relayed/http", 1},
      {"/requests/relayed/connect", 2},
      {"/requests/refused/rate-limited", 4},
      {"/requests/refused/not-local", 0},
      {"/errors/node-unreachable", 1},
      {"/errors/size-cap", 0},
      {"/traffic/bytesUp", 1000},
      {"/traffic/bytesDown", 250000},
      {"/traffic/tunnelsOpen", 1},
      {"/traffic/tunnelsOpened", 2},
      {"/upstreams/0/address", "203.0.113.7:8080"},
      {"/upstreams/0/usable", true},
      {"/upstreams/1/address", "bad\"node\\name\n:1"},
      {"/upstreams/1/usable", false},
      {"/upstreams/1/lastError", "Connection refused"},
      {"/upstreams/1/checksFailed", 1},
      {"/exitServers/0/address", "127.0.0.2:3001"},
      {"/exitServers/0/requests", 2},
      {"/exitServers/0/tunnelsOpen", 1},
      {"/exitServers/0/delayMs/last", 1500},
      {"/exitServers/0/delayMs/average", 770},
      {"/exitServers/0/delayMs/max", 1500},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pointer);
    boost::system::error_code ec;
    const json::value* got = v.find_pointer(c.pointer, ec);
    ASSERT_NE(got, nullptr) << ec.message();
    if (c.want.is_number()) {
      // Numbers are compared as doubles, so an integer in the JSON equals the same value written
      // as a double, and 1.5 compares exactly.
      EXPECT_EQ(got->to_number<double>(), c.want.to_number<double>());
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
  // Refusals and errors each list their own reasons, all of them.
  EXPECT_EQ(v.at("requests").at("refused").as_object().size() +
                v.at("errors").as_object().size(),
            stats::kReasonCount);
  EXPECT_FALSE(v.at("errors").as_object().contains("rate-limited"));
}

// ---------------------------------------------------------------------------
// Metrics

struct Series {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Reads a label set, undoing the three escapes; false on anything else.
bool ParseLabels(std::string_view text,
                 std::map<std::string, std::string>& out) {
  // Pairs are name="value" joined by commas; empty text gives no labels and true, and a comma with
  // nothing after it ends the loop and is accepted.
  static const std::regex kName("[a-zA-Z_][a-zA-Z0-9_]*");
  size_t i = 0;
  while (i < text.size()) {
    const size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) return false;
    const std::string name(text.substr(i, eq - i));
    // A repeated label name fails, as does a name the pattern rejects.
    if (!std::regex_match(name, kName) || out.count(name)) return false;
    if (eq + 1 >= text.size() || text[eq + 1] != '"') return false;
    std::string value;
    size_t j = eq + 2;
    for (; j < text.size() && text[j] != '"'; ++j) {
      // A raw line break inside a value fails; only the escaped \n stands for one.
      if (text[j] == '\n') return false;
      if (text[j] != '\\') {
        value += text[j];
        continue;
      }
      // A backslash must be followed by n, a backslash or a quote; anything else, or the end of
      // text, fails.
      if (++j == text.size()) return false;
      if (text[j] == 'n') {
        value += '\n';
      } else if (text[j] == '\\' || text[j] == '"') {
        value += text[j];
      } else {
        return false;
      }
    }
    // Running off the end means the value never closed.
    if (j == text.size()) return false;
    out[name] = value;
    i = j + 1;
    // After a closing quote comes either the end or a comma.
    if (i < text.size() && text[i++] != ',') return false;
  }
  return true;
}

// Checks the exposition against the format's rules and the project's
// naming, and returns its samples.
std::vector<Series> CheckExposition(const std::string& text) {
  // Name, optional braces holding everything up to the last closing brace, one space, and a value
  // without spaces; a sample with a timestamp after the value does not match.
  static const std::regex kSample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$)");
  std::map<std::string, std::string> types;
  std::map<std::string, int> helps;
  std::set<std::string> finished;  // families whose samples are over
  std::string current;
  std::set<std::string> seen;
  std::vector<Series> out;
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    // HELP and TYPE share the seven-character prefix length, so one substr yields the family name
    // and the rest.
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, rest;
      words >> name;
      std::getline(words, rest);
      EXPECT_THAT(name, StartsWith("tarvex_"));
      // Metadata must come before the family's first sample, not among or after its samples.
      EXPECT_FALSE(finished.count(name) || name == current)
          << "comment after the family's samples";
      if (line[2] == 'H') {
        EXPECT_EQ(++helps[name], 1);
        EXPECT_FALSE(rest.empty());
      } else {
        // The stored type drops the space after the name; emplace fails on a second TYPE for the
        // same family.
        EXPECT_TRUE(types.emplace(name, rest.substr(1)).second);
        const std::string& type = types[name];
        EXPECT_THAT(type, testing::AnyOf("counter", "gauge", "histogram"));
        // Names ending in _total must be counters, and every counter must end in _total.
        const bool total =
            name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(total, type == "counter");
      }
      continue;
    }
    std::smatch m;
    if (!std::regex_match(line, m, kSample)) {
      ADD_FAILURE() << "not a sample";
      continue;
    }
    Series s;
    s.name = m[1];
    EXPECT_TRUE(ParseLabels(m[3].str(), s.labels));
    const std::string value = m[4];
    // +Inf is taken as is; any other value must be a number stod reads to its last character.
    if (value == "+Inf") {
      s.value = std::numeric_limits<double>::infinity();
    } else {
      size_t used = 0;
      s.value = std::stod(value, &used);
      EXPECT_EQ(used, value.size());
    }
    std::string family = s.name;
    // A name with no TYPE of its own is tried as a histogram series: stripping _bucket, _sum or
    // _count must leave a histogram family.
    if (!types.count(family)) {
      for (std::string suffix : {"_bucket", "_sum", "_count"}) {
        if (family.size() > suffix.size() &&
            family.compare(family.size() - suffix.size(), suffix.size(),
                           suffix) == 0) {
          family.resize(family.size() - suffix.size());
          EXPECT_EQ(types[family], "histogram");
          break;
        }
      }
    }
    EXPECT_TRUE(types.count(family) && helps.count(family))
        << "sample before its HELP and TYPE";
    // Samples of one family must be contiguous: once another family starts, the earlier one is
    // finished and may not return.
    if (family != current) {
      if (!current.empty()) finished.insert(current);
      EXPECT_FALSE(finished.count(family)) << "family split";
      current = family;
    }
    std::string key = s.name;
    // std::map orders the labels, so the key is the same whatever order they were written in.
    for (const auto& [k, v] : s.labels) key += "|" + k + "=" + v;
    EXPECT_TRUE(seen.insert(key).second) << "series twice";
    out.push_back(std::move(s));
  }
  return out;
}

double ValueOf(const std::vector<Series>& all, const std::string& name,
               const std::map<std::string, std::string>& labels) {
  for (const Series& s : all) {
    if (s.name == name && s.labels == labels) return s.value;
  }
  // A missing series fails the test and returns -1, which no expected value uses.
  ADD_FAILURE() << "no series " << name;
  return -1;
}

TEST(StatusMetricsTest, ExpositionFollowsTheFormatAndCarriesTheFigures) {
  const auto r = Busy();
  const std::vector<Series> all =
      CheckExposition(MetricsText(r->Read(), Info(), kNow));
  struct Case {
    const char* name;
    std::map<std::string, std::string> labels;
    double value;
  };
  // Figures traced from Busy: exit delays of 40 ms and 1500 ms give 0 at le 0.01, 1 at 0.05, 2
  // from 2.5 on and a sum of 1.54 s; the bad address is unusable with one failed check; each
  // controller state has its own series, 1 only for the current one.
  const Case kCases[] = {
      {"tarvex_build_info", {{"version", "v1.1.0526"}, {"mode", "Nod"}}, 1},
      {"tarvex_uptime_seconds", {}, 65},
      {"tarvex_controller_state", {{"state", "Running"}}, 1},
      {"tarvex_controller_state", {{"state", "Register"}}, 0},
      {"tarvex_plan_rate_per_second",
       {{"service", "dynamic"}, {"plan", "paid"}},
       10},
      {"tarvex_plan_rate_per_second",
       {{"service", "dynamic"}, {"plan", "free"}},
       2},
      {"tarvex_plan_size_cap_mebibytes", {{"service", "dynamic"}}, 5},
      {"tarvex_upstream_handouts_total", {{"service", "dynamic"}}, 3},
      {"tarvex_upstream_handouts_total", {{"service", "static"}}, 1},
      {"tarvex_requests_relayed_total", {{"kind", "connect"}}, 2},
      {"tarvex_requests_refused_total", {{"reason", "rate-limited"}}, 4},
      {"tarvex_requests_refused_total", {{"reason", "no-upstream"}}, 0},
      {"tarvex_errors_total", {{"reason", "node-unreachable"}}, 1},
      {"tarvex_transferred_bytes_total", {{"direction", "down"}}, 250000},
      {"tarvex_tunnels_open", {}, 1},
      {"tarvex_tunnels_opened_total", {}, 2},
      {"tarvex_upstream_up", {{"server", "203.0.113.7:8080"}}, 1},
      // Escaped in the text, the very address again once read.
      {"tarvex_upstream_up", {{"server", "bad\"node\\name\n:1"}}, 0},
      {"tarvex_upstream_checks_total",
       {{"server", "bad\"node\\name\n:1"}, {"verdict", "unusable"}},
       1},
      {"tarvex_exit_requests_total", {{"server", "127.0.0.2:3001"}}, 2},
      {"tarvex_exit_tunnels_open", {{"server", "127.0.0.2:3001"}}, 1},
      {"tarvex_exit_delay_seconds_bucket",
       {{"server", "127.0.0.2:3001"}, {"le", "0.01"}},
       0},
      {"tarvex_exit_delay_seconds_bucket",
       {{"server", "127.0.0.2:3001"}, {"le", "0.05"}},
       1},
      {"tarvex_exit_delay_seconds_bucket",
       {{"server", "127.0.0.2:3001"}, {"le", "2.5"}},
       2},
      {"tarvex_exit_delay_seconds_bucket",
       {{"server", "127.0.0.2:3001"}, {"le", "+Inf"}},
       2},
      {"tarvex_exit_delay_seconds_sum", {{"server", "127.0.0.2:3001"}}, 1.54},
      {"tarvex_exit_delay_seconds_count", {{"server", "127.0.0.2:3001"}}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(ValueOf(all, c.name, c.labels), c.value);
  }

  // Buckets rise with their bounds, never fall, and end at the count.
  double last_le = -1, last_count = 0;
  for (const Series& s : all) {
    if (s.name != "tarvex_exit_delay_seconds_bucket") continue;
    const std::string& le = s.labels.at("le");
    const double bound =
        le == "+Inf" ? std::numeric_limits<double>::infinity() : std::stod(le);
    EXPECT_GT(bound, last_le);
    EXPECT_GE(s.value, last_count);
    last_le = bound;
    last_count = s.value;
  }
  // The final bound must be +Inf.
  EXPECT_EQ(last_le, std::numeric_limits<double>::infinity());
}

TEST(StatusMetricsTest, EveryFamilyIsDocumentedWithItsType) {
  const auto r = Busy();
  std::set<std::string> families;
  std::istringstream in(MetricsText(r->Read(), Info(), kNow));
  for (std::string line; std::getline(in, line);) {
    // TYPE lines read "name type", the same form DocumentedRows builds from the table.
    if (line.rfind("# TYPE ", 0) == 0) families.insert(line.substr(7));
  }
  EXPECT_EQ(families,
            DocumentedRows("## `/metrics`", "counter|gauge|histogram"));
}

TEST(StatusMetricsTest, AnEmptyRegistryStillNamesEveryFamily) {
  stats::Registry empty;
  const std::vector<Series> all =
      CheckExposition(MetricsText(empty.Read(), Info(), kNow));
  std::set<std::string> names;
  for (const Series& s : all) names.insert(s.name);
  // Reason families appear even with every count at zero, and a fresh controller reads NotStarted.
  EXPECT_TRUE(names.count("tarvex_requests_refused_total"));
  EXPECT_TRUE(names.count("tarvex_errors_total"));
  EXPECT_DOUBLE_EQ(
      ValueOf(all, "tarvex_controller_state", {{"state", "NotStarted"}}), 1);
}

TEST(StatusPacTest, ProxiesThroughTheLocalPortWithoutLookingNamesUp) {
  const std::string pac = PacFile(3456);
  EXPECT_THAT(pac, HasSubstr("function FindProxyForURL(url, host)"));
  EXPECT_THAT(pac, HasSubstr("return \"PROXY 127.0.0.1:3456\";"));
  EXPECT_THAT(pac, HasSubstr("return \"DIRECT\";"));
  // The port is written out, and the word PORT does not remain.
  EXPECT_THAT(pac, Not(HasSubstr("PORT")));
  // Deciding must never wait for a DNS answer.
  EXPECT_THAT(pac, Not(HasSubstr("isInNet")));
  EXPECT_THAT(pac, Not(HasSubstr("dnsResolve")));
  EXPECT_THAT(pac, Not(HasSubstr("isResolvable")));
}

TEST(StatusPageTest, LoadsNothingFromElsewhereAndNamesEveryReason) {
  const std::string& page = StatusPage();
  EXPECT_THAT(page, StartsWith("<!doctype html>"));
  // No script, style, image or font from any address: every src and href
  // is a path of this server.
  const std::regex external(
      R"re((src|href)\s*=\s*("(?!/)|'(?!/)|(?!["'/])))re");
  EXPECT_FALSE(std::regex_search(page, external));
  EXPECT_THAT(page, Not(HasSubstr("@import")));
  EXPECT_THAT(page, Not(HasSubstr("url(")));
  EXPECT_THAT(page, HasSubstr("fetch(\"/status.json\""));
  // Neither marker remains in the page served.
  EXPECT_THAT(page, Not(HasSubstr("/*REASONS*/")));
  // The plots are drawn by the page's own script, into its own SVG.
  EXPECT_THAT(page, Not(HasSubstr("/*PLOTS*/")));
  EXPECT_THAT(page, HasSubstr("function plots(h)"));
  EXPECT_THAT(page, HasSubstr("createElementNS(SVG_NS"));
  // Each reason label maps to its text in the page's script as a "label":"text" pair.
  for (const stats::ReasonInfo& r : stats::kReasons) {
    EXPECT_THAT(page, HasSubstr("\"" + std::string(r.label) + "\":\"" +
                                std::string(r.text) + "\""));
  }
  // Values are written as text, never parsed as markup.
  EXPECT_THAT(page, Not(HasSubstr("innerHTML")));
}

}  // namespace
}  // namespace tarvex::status
