// The figures that the banner, the plots and the latency histogram are
// drawn from: the problems that keep the program from serving, the waits
// for an answer in /metrics and /status.json, and the history's series.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "stats/stats.h"
#include "status/fixture.h"
#include "status/render.h"

namespace tarvex::status {
namespace {

namespace json = boost::json;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// A program that serves: logged in, listening, with a key.
inline stats::Snapshot Serving() {
  stats::Snapshot s;
  // The baseline every case changes by one or two fields; key_usable is left at the Snapshot's
  // default, which the first case shows raises no problem.
  s.controller_state = 4;
  s.local_proxy = stats::LocalProxy::kListening;
  return s;
}

TEST(StatusProblemsTest, EachStateThatKeepsTheProgramFromServingIsNamed) {
  struct Case {
    const char* name;
    // A plain function pointer: each case's lambda captures nothing, so it converts.
    void (*change)(stats::Snapshot&);
    const char* mode;
    std::vector<std::string_view> kinds;
    std::vector<std::string> says;  // in the texts of the problems
    std::vector<std::string> not_says;
  };
  // Kinds are compared in order, so the case with both problems also fixes no-key before
  // not-logged-in; says and not_says are searched in all problems' texts together.
  const Case kCases[] = {
      {"serving", [](stats::Snapshot&) {}, "Cli", {}, {}, {}},
      {"serving after a failed login again",
       [](stats::Snapshot& s) { s.controller_failure = "timeout"; },
       "Cli",
       {},
       {},
       {}},
      {"no key",
       [](stats::Snapshot& s) { s.key_usable = false; },
       "Cli",
       {"no-key"},
       {"502", "securityKey", "TARVEX_SECURITY_KEY", "restart"},
       {"exit servers"}},
      {"no key at a node",
       [](stats::Snapshot& s) { s.key_usable = false; },
       "Nod",
       {"no-key"},
       {"exit servers of this node do not start"},
       {}},
      {"not started",
       [](stats::Snapshot& s) { s.controller_state = 0; },
       "Cli",
       {"not-logged-in"},
       {"logging in", "127.0.0.1:3000"},
       {}},
      {"logging in",
       [](stats::Snapshot& s) { s.controller_state = 2; },
       "Cli",
       {"not-logged-in"},
       {"logging in"},
       {"failed"}},
      {"login failed",
       [](stats::Snapshot& s) {
         // A failure text shows in a problem only while the controller is not serving, as the
         // second case shows.
         s.controller_state = 2;
         s.controller_failure = "帐号或密码不正确";
       },
       "Cli",
       {"not-logged-in"},
       {"The last login failed: 帐号或密码不正确", "user, pwd and admin"},
       {}},
      {"no key and not logged in",
       [](stats::Snapshot& s) {
         s.key_usable = false;
         s.controller_state = 1;
       },
       "Cli",
       {"no-key", "not-logged-in"},
       {},
       {}},
      {"logged in, the proxy not yet listening",
       [](stats::Snapshot& s) {
         s.local_proxy = stats::LocalProxy::kNotStarted;
       },
       "Cli",
       {"local-proxy"},
       {"127.0.0.1:3000", "starts right after the login"},
       {}},
      {"the proxy stopped",
       [](stats::Snapshot& s) { s.local_proxy = stats::LocalProxy::kStopped; },
       "Cli",
       {"local-proxy"},
       {"stopped accepting", "Restart tarvex"},
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh baseline, so no change carries into the next.
    stats::Snapshot s = Serving();
    c.change(s);
    StatusInfo info = Info();
    // The mode changes the wording: at "Nod" the no-key text speaks of this node's exit servers,
    // and at "Cli" it does not mention them.
    info.mode = c.mode;
    const std::vector<Problem> got = Problems(s, info);
    std::vector<std::string_view> kinds;
    std::string texts;
    for (const Problem& p : got) {
      kinds.push_back(p.kind);
      EXPECT_FALSE(p.title.empty());
      // Joining every title and text lets a case check a phrase without knowing which problem
      // carries it.
      texts += p.title + " " + p.text + "\n";
    }
    EXPECT_THAT(kinds, ElementsAreArray(c.kinds));
    for (const std::string& w : c.says) EXPECT_THAT(texts, HasSubstr(w));
    for (const std::string& w : c.not_says) {
      EXPECT_THAT(texts, Not(HasSubstr(w)));
    }

    // The same problems in /status.json and, as 1s, in /metrics.
    const json::value v = json::parse(StatusJson(s, info, Rates{}, {}, kNow));
    const json::array& listed = v.at("problems").as_array();
    // Same count and same order as Problems returned.
    ASSERT_EQ(listed.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(listed[i].at("kind").as_string(), got[i].kind);
      EXPECT_EQ(listed[i].at("title").as_string(), got[i].title);
      EXPECT_EQ(listed[i].at("text").as_string(), got[i].text);
    }
    const std::string metrics = MetricsText(s, info, kNow);
    // Every kind in kProblemKinds has its own gauge line, 1 when raised and 0 otherwise, so a kind
    // that is absent still appears.
    for (std::string_view kind : kProblemKinds) {
      const bool on =
          std::find(c.kinds.begin(), c.kinds.end(), kind) != c.kinds.end();
      EXPECT_THAT(metrics,
                  HasSubstr("tarvex_problem{kind=\"" + std::string(kind) +
                            "\"} " + (on ? "1" : "0") + "\n"));
    }
  }
}

TEST(StatusLatencyTest, MetricsCarryACumulativeHistogramPerService) {
  // CountAnswer takes microseconds, as Busy's 3'000 for 3 ms shows, while the metrics write
  // seconds.
  const std::string text = MetricsText(Busy()->Read(), Info(), kNow);
  const std::string family = "tarvex_request_duration_seconds";
  EXPECT_THAT(text, HasSubstr("# TYPE " + family + " histogram\n"));
  EXPECT_THAT(text, HasSubstr("# HELP " + family + " "));
  // Busy waited 3 ms and 40 ms for the dynamic, 45 s for the static.
  const std::string want =
      family + "_bucket{service=\"dynamic\",le=\"0.005\"} 1\n" + family +
      "_bucket{service=\"dynamic\",le=\"0.01\"} 1\n" + family +
      "_bucket{service=\"dynamic\",le=\"0.025\"} 1\n" + family +
      "_bucket{service=\"dynamic\",le=\"0.05\"} 2\n" + family +
      "_bucket{service=\"dynamic\",le=\"0.1\"} 2\n" + family +
      "_bucket{service=\"dynamic\",le=\"0.25\"} 2\n" + family +
      "_bucket{service=\"dynamic\",le=\"0.5\"} 2\n" + family +
      "_bucket{service=\"dynamic\",le=\"1\"} 2\n" + family +
      "_bucket{service=\"dynamic\",le=\"2.5\"} 2\n" + family +
      "_bucket{service=\"dynamic\",le=\"5\"} 2\n" + family +
      "_bucket{service=\"dynamic\",le=\"10\"} 2\n" + family +
      "_bucket{service=\"dynamic\",le=\"30\"} 2\n" + family +
      "_bucket{service=\"dynamic\",le=\"+Inf\"} 2\n" + family +
      "_sum{service=\"dynamic\"} 0.043\n" + family +
      "_count{service=\"dynamic\"} 2\n" + family +
      "_bucket{service=\"static\",le=\"0.005\"} 0\n";
  // Buckets are cumulative: 3 ms already counts at 0.005 and 40 ms first at 0.05, so the dynamic
  // row reads 1, 1, 1, then 2 up to +Inf, with a sum of 0.043 s.
  EXPECT_THAT(text, HasSubstr(want));
  // The static's 45 s exceeds the 30 s bound, so it appears only at +Inf.
  EXPECT_THAT(text,
              HasSubstr(family + "_bucket{service=\"static\",le=\"30\"} 0\n" +
                        family + "_bucket{service=\"static\",le=\"+Inf\"} 1\n" +
                        family + "_sum{service=\"static\"} 45\n" + family +
                        "_count{service=\"static\"} 1\n"));

  const json::value v = json::parse(
      StatusJson(Busy()->Read(), Info(), Rates{}, BusyHistory(), kNow));
  const json::value& latency = v.at("latency");
  // The JSON keeps milliseconds and twelve bounds; each buckets array has thirteen cumulative
  // entries, the last for answers above 30000 ms.
  EXPECT_EQ(latency.at("boundsMs"),
            json::parse("[5,10,25,50,100,250,500,1000,2500,5000,10000,30000]"));
  EXPECT_EQ(latency.at("dynamic"), json::parse(R"({"count":2,"sumMs":43,
                            "buckets":[1,1,1,2,2,2,2,2,2,2,2,2,2]})"));
  EXPECT_EQ(latency.at("static").at("buckets").as_array().back(), 1);
}

TEST(StatusHistoryTest, SeriesHoldASecondEachAndOnlyTheReasonsThatHappened) {
  // BusyHistory adds three readings, yet two seconds come out.
  const json::value v = json::parse(
      StatusJson(Busy()->Read(), Info(), Rates{}, BusyHistory(), kNow));
  const json::value& h = v.at("history");
  // The quiet second, then Busy's.
  EXPECT_EQ(h.at("seconds"), 2);
  EXPECT_EQ(h.at("handedOut"), json::parse(R"({"dynamic":[0,3],
                                                "static":[0,1]})"));
  EXPECT_EQ(h.at("planRate"), json::parse(R"({"dynamic":[0,12],
                                               "static":[0,0]})"));
  // Only reasons with a count in the kept seconds are listed, each under refused or errors by its
  // kind.
  EXPECT_EQ(h.at("refused"), json::parse(R"({"rate-limited":[0,4]})"));
  EXPECT_EQ(h.at("errors"), json::parse(R"({"node-unreachable":[0,1]})"));
  // Busy's second has three answers, two dynamic and one static; the median is the second, 40 ms,
  // placed halfway into (25, 50] as 25 + 25/2 = 37.5 and written as 38, while the quiet second has
  // no answers and so gets null.
  EXPECT_EQ(h.at("answered"), json::parse("[0,3]"));
  // 3 ms, 40 ms and 45 s: the median halfway into (25, 50] ms, the 99th
  // percentile above 30 s, which is all a bucket can tell.
  EXPECT_EQ(h.at("latencyMs"), json::parse(R"({"median":[null,38],
                                                "p99":[null,30000]})"));

  // Nothing kept yet: empty series, no reasons.
  const json::value empty =
      json::parse(StatusJson(Serving(), Info(), Rates{}, {}, kNow));
  // With no seconds kept, the history still has every key, as zero, an empty object or an empty
  // array rather than missing.
  EXPECT_EQ(empty.at("history").at("seconds"), 0);
  EXPECT_TRUE(empty.at("history").at("refused").as_object().empty());
  EXPECT_TRUE(empty.at("history").at("answered").as_array().empty());
}

}  // namespace
}  // namespace tarvex::status
