// The logging options: the values each accepts, its refusals and its text
// form, and how the logger enters them on a command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "log/log_fixture.h"
#include "log/logger.h"
#include "log/verbosity.h"
#include "utils/flags.h"

namespace tarvex::log::testing {
namespace {

using ::testing::HasSubstr;

// Each test works on a logger made before its body runs, so `logger_` is never null when
// `SetOption` or `Option` dereferences it.
class OptionTest : public LogFixture {
 protected:
  void SetUp() override { MakeLogger(); }
};

// One `Set` of an option: accepted with the text form `shown`, or refused
// with `error`, after which the option still shows `shown`.
struct SetCase {
  // The name handed to `Logger::Option`; a name the logger does not know fails the case at its
  // first assertion.
  const char* option;
  // A prior value gives a refused case a known state to compare against: after a refusal, `shown`
  // is the text form of `prior`.
  const char* prior;  // set first, when not null
  const char* text;
  const char* error;  // null when accepted
  // Checked after every `Set`, accepted or refused, so a refused case proves that the option kept
  // its earlier value.
  const char* shown;
};

// The cases share one logger, so a case with no `prior` starts from whatever the case before it
// left behind.
void RunSetCases(Logger& logger, const SetCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const SetCase& c = cases[i];
    // Failures are labelled with the command-line spelling, for example "-vmodule=b=-1".
    SCOPED_TRACE(std::string("-") + c.option + "=" + c.text);
    utils::FlagValue* value = logger.Option(c.option);
    // An ASSERT in a void helper returns only from the helper, so a missing option skips the
    // remaining cases, not just this one.
    ASSERT_NE(value, nullptr);
    if (c.prior != nullptr) {
      // The prior value must be accepted, or a later check of `shown` would compare against an
      // unknown state.
      ASSERT_FALSE(value->Set(c.prior));
    }
    const tarvex::Error err = value->Set(c.text);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Only the message is compared, so two distinct errors that read the same both pass here;
      // the shared-value test tells them apart.
      EXPECT_EQ(err.Message(), c.error);
    }
    EXPECT_EQ(value->String(), c.shown);
  }
}

// Level-0 entries vanish from the text form ("ifile=0"), empty entries are skipped, "+4" shows as
// 4, and 2147483648 is a syntax error. Entries are read in order and the first bad one decides:
// "b=-1,c" reports the negative level, "c,b=-1" the syntax. Any refusal leaves the whole earlier
// list, "a=1", in place.
TEST_F(OptionTest, Vmodule) {
  constexpr char kSyntax[] =
      "syntax error: expect comma-separated list of filename=N";
  const SetCase kCases[] = {
      {"vmodule", nullptr, "gfile=2,hfile=3,ifile=0", nullptr,
       "gfile=2,hfile=3"},
      {"vmodule", "a=1", ",,,", nullptr, ""},
      {"vmodule", "a=1", "", nullptr, ""},
      {"vmodule", nullptr, "*.cc=1,x/y?=+4,", nullptr, "*.cc=1,x/y?=4"},
      {"vmodule", "a=1", "nolevel", kSyntax, "a=1"},
      {"vmodule", "a=1", "=2", kSyntax, "a=1"},
      {"vmodule", "a=1", "b=", kSyntax, "a=1"},
      {"vmodule", "a=1", "b=1=2", kSyntax, "a=1"},
      {"vmodule", "a=1", "b=two", kSyntax, "a=1"},
      {"vmodule", "a=1", "b=2147483648", kSyntax, "a=1"},
      {"vmodule", "a=1", "b=-1", "negative value for vmodule level", "a=1"},
      {"vmodule", "a=1", "b=-1,c", "negative value for vmodule level", "a=1"},
      {"vmodule", "a=1", "c,b=-1", kSyntax, "a=1"},
      {"vmodule", "a=1", "b=2,c", kSyntax, "a=1"},
  };
  RunSetCases(*logger_, kCases, std::size(kCases));
}

// An entry without '=' returns the shared error value itself, so callers can compare errors
// instead of matching text.
TEST_F(OptionTest, VmoduleSyntaxErrorIsTheSharedValue) {
  EXPECT_EQ(logger_->Option("vmodule")->Set("x"), errVmoduleSyntax);
  // A level that is no number reads the same but is a separate error.
  const tarvex::Error not_number = logger_->Option("vmodule")->Set("x=y");
  EXPECT_NE(not_number, errVmoduleSyntax);
  EXPECT_EQ(not_number.Message(), errVmoduleSyntax.Message());
}

// "v" and "vmodule" hold separate state: setting either leaves the other as it was.
TEST_F(OptionTest, VmoduleKeepsVerbosityAndVKeepsTheList) {
  ASSERT_FALSE(logger_->Option("v")->Set("3"));
  ASSERT_FALSE(logger_->Option("vmodule")->Set("a=1"));
  EXPECT_EQ(logger_->verbosity(), 3);
  ASSERT_FALSE(logger_->Option("v")->Set("5"));
  EXPECT_EQ(logger_->Option("vmodule")->String(), "a=1");
}

// An unset location shows as ":0", and setting the empty text returns to it. Only a level of 0 or
// below gets its own message; a name with no extension, a Windows path, and a missing or
// non-numeric line all count as syntax errors. A path with '/' is accepted as it is written.
TEST_F(OptionTest, BacktraceAt) {
  constexpr char kSyntax[] = "syntax error: expect file:234";
  EXPECT_EQ(logger_->Option("log_backtrace_at")->String(), ":0");
  const SetCase kCases[] = {
      {"log_backtrace_at", nullptr, "server.cc:234", nullptr, "server.cc:234"},
      {"log_backtrace_at", "a.cc:1", "", nullptr, ":0"},
      {"log_backtrace_at", "a.cc:1", "server:234", kSyntax, "a.cc:1"},
      {"log_backtrace_at", "a.cc:1", "C:\\src\\server.cc:234", kSyntax,
       "a.cc:1"},
      {"log_backtrace_at", "a.cc:1", "server.cc", kSyntax, "a.cc:1"},
      {"log_backtrace_at", "a.cc:1", "server.cc:x", kSyntax, "a.cc:1"},
      {"log_backtrace_at", "a.cc:1", "server.cc:", kSyntax, "a.cc:1"},
      {"log_backtrace_at", "a.cc:1", "server.cc:0",
       "negative or zero value for level", "a.cc:1"},
      {"log_backtrace_at", "a.cc:1", "server.cc:-3",
       "negative or zero value for level", "a.cc:1"},
      {"log_backtrace_at", nullptr, "dir/server.cc:7", nullptr,
       "dir/server.cc:7"},
  };
  RunSetCases(*logger_, kCases, std::size(kCases));
  // As with vmodule, the syntax refusal is the shared error value and not just the same text.
  EXPECT_EQ(logger_->Option("log_backtrace_at")->Set("x:1"), errTraceSyntax);
}

// "v" takes the signed 32-bit range: -2147483648 is accepted and 2147483648 is out of range. A
// leading '+' is dropped in the text form, and every error quotes the refused text.
TEST_F(OptionTest, Verbosity) {
  const SetCase kCases[] = {
      {"v", nullptr, "3", nullptr, "3"},
      {"v", nullptr, "-2", nullptr, "-2"},
      {"v", nullptr, "+7", nullptr, "7"},
      {"v", "1", "abc", "parsing \"abc\": invalid syntax", "1"},
      {"v", "1", "", "parsing \"\": invalid syntax", "1"},
      {"v", "1", "2147483648", "parsing \"2147483648\": value out of range",
       "1"},
      {"v", nullptr, "-2147483648", nullptr, "-2147483648"},
  };
  RunSetCases(*logger_, kCases, std::size(kCases));
}

// The default shows as "2", the number of ERROR. Severity names are read in any letter case (info
// 0, warning 1, fatal 3), numbers outside the severities (9, -1) are kept as given, and the short
// form "WARN" is refused. In the refused cases the prior "ERROR" shows as "2".
TEST_F(OptionTest, StderrThreshold) {
  EXPECT_EQ(logger_->Option("stderrthreshold")->String(), "2");
  const SetCase kCases[] = {
      {"stderrthreshold", nullptr, "warning", nullptr, "1"},
      {"stderrthreshold", nullptr, "Warning", nullptr, "1"},
      {"stderrthreshold", nullptr, "WARNING", nullptr, "1"},
      {"stderrthreshold", nullptr, "info", nullptr, "0"},
      {"stderrthreshold", nullptr, "fatal", nullptr, "3"},
      {"stderrthreshold", nullptr, "1", nullptr, "1"},
      {"stderrthreshold", nullptr, "9", nullptr, "9"},
      {"stderrthreshold", nullptr, "-1", nullptr, "-1"},
      {"stderrthreshold", "ERROR", "abc", "parsing \"abc\": invalid syntax",
       "2"},
      {"stderrthreshold", "ERROR", "WARN", "parsing \"WARN\": invalid syntax",
       "2"},
      {"stderrthreshold", "ERROR", "4294967297",
       "parsing \"4294967297\": value out of range", "2"},
  };
  RunSetCases(*logger_, kCases, std::size(kCases));
}

// Booleans take "0" and "T" but not "yes", which fails with a bare "parse error"; log_dir takes
// any text, even an empty one.
TEST_F(OptionTest, BooleansAndLogDir) {
  const SetCase kCases[] = {
      {"logtostderr", nullptr, "true", nullptr, "true"},
      {"logtostderr", nullptr, "0", nullptr, "false"},
      {"logtostderr", "true", "yes", "parse error", "true"},
      {"alsologtostderr", nullptr, "T", nullptr, "true"},
      {"log_dir", nullptr, "/var/log/tarvex", nullptr, "/var/log/tarvex"},
      {"log_dir", nullptr, "", nullptr, ""},
  };
  RunSetCases(*logger_, kCases, std::size(kCases));
}

TEST_F(OptionTest, RegisteredOnACommandLine) {
  utils::FlagSet flags("tarvex");
  logger_->RegisterFlags(flags);
  // Registering on a flag set leaves the option's value as it was.
  EXPECT_EQ(logger_->Option("stderrthreshold")->String(), "2");

  std::ostringstream listing;
  flags.PrintDefaults(listing);
  const std::string text = listing.str();
  const std::pair<const char*, const char*> kHelp[] = {
      {"logtostderr", "log to standard error instead of files"},
      {"alsologtostderr", "log to standard error as well as files"},
      {"stderrthreshold", "logs at or above this threshold go to stderr"},
      {"log_dir", "If non-empty, write log files in this directory"},
      {"v", "log level for V logs"},
      {"vmodule",
       "comma-separated list of pattern=N settings for file-filtered logging"},
      {"log_backtrace_at", "when logging hits line file:N, emit a stack trace"},
  };
  for (const auto& [name, help] : kHelp) {
    SCOPED_TRACE(name);
    EXPECT_THAT(text, HasSubstr("-" + std::string(name)));
    EXPECT_THAT(text, HasSubstr(help));
  }
  // The threshold was entered at its zero value: no default is listed.
  EXPECT_THAT(text,
              HasSubstr("logs at or above this threshold go to stderr\n"));

  std::ostringstream err;
  // The parse covers "-name=value", "-name value" and a bare boolean; "rest" is the first non-flag
  // and ends the flags. "a=1,b=0" shows as "a=1" because level-0 entries are dropped.
  ASSERT_EQ(
      flags.Parse({"-stderrthreshold=warning", "-v", "2", "-vmodule", "a=1,b=0",
                   "-log_backtrace_at=x.cc:9", "-logtostderr", "rest"},
                  err),
      utils::FlagSet::Outcome::kOk)
      << err.str();
  // "warning" was taken by name and shows as its number.
  EXPECT_EQ(logger_->Option("stderrthreshold")->String(), "1");
  EXPECT_EQ(logger_->verbosity(), 2);
  EXPECT_EQ(logger_->Option("vmodule")->String(), "a=1");
  EXPECT_EQ(logger_->Option("log_backtrace_at")->String(), "x.cc:9");
  EXPECT_EQ(logger_->Option("logtostderr")->String(), "true");
}

// The flag set wraps the option's own message in its report, and the refused list leaves "vmodule"
// empty.
TEST_F(OptionTest, CommandLineReportsARefusedValue) {
  utils::FlagSet flags("tarvex");
  logger_->RegisterFlags(flags);
  std::ostringstream err;
  EXPECT_EQ(flags.Parse({"-vmodule=a"}, err), utils::FlagSet::Outcome::kError);
  EXPECT_THAT(err.str(),
              HasSubstr("invalid value \"a\" for flag -vmodule: syntax error: "
                        "expect comma-separated list of filename=N"));
  EXPECT_EQ(logger_->Option("vmodule")->String(), "");
}

// A match needs the record's base name to equal the set name exactly, with letter case counted and
// no suffix match, and the line to be equal; setting "" clears the location.
TEST(TraceLocationTest, MatchComparesBaseNameAndLine) {
  traceLocation t;
  ASSERT_FALSE(t.Set("server.cc:12"));
  EXPECT_TRUE(t.isSet());
  EXPECT_TRUE(t.match("server.cc", 12));
  EXPECT_TRUE(t.match("/src/proxy/server.cc", 12));
  EXPECT_FALSE(t.match("server.cc", 13));
  EXPECT_FALSE(t.match("SERVER.cc", 12));
  EXPECT_FALSE(t.match("my_server.cc", 12));
  ASSERT_FALSE(t.Set(""));
  EXPECT_FALSE(t.isSet());
}

}  // namespace
}  // namespace tarvex::log::testing
