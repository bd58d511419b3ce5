/*
 * Tests FlagSet and its value helpers by parsing command lines against a fixed group of options,
 * then checking the values, the remaining arguments, the outcome and what goes to the error
 * stream. A table of cases drives the main parse test, with a fresh set for each case. Separate
 * tests cover self-defined help options, the usage listing and its footer, defaults captured at
 * registration, refused names and the shared command-line set. Lower-level tests check bool
 * spellings, ParseInt with its width and error texts, and QuoteText escaping.
 */
#include "utils/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvex::utils {
namespace {

using Outcome = FlagSet::Outcome;

// A structured option value like the logger's: refuses "bad".
class PickyValue : public FlagValue {
 public:
  // Refuses only the exact text "bad" and leaves the stored text untouched when it does, which
  // RefusedValueKeepsTheOldOne relies on.
  Error Set(std::string_view text) override {
    if (text == "bad") return Error::New("nope");
    text_ = text;
    return {};
  }
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

// The options every command line of the table is parsed against.
struct Options {
  // Registers the five options on the given set, each bound to a field here. These defaults equal
  // ParseCase's field defaults, so a row lists only the values it changes.
  explicit Options(FlagSet& set) {
    set.BoolVar(&b, "b", false, "a switch");
    set.BoolVar(&t, "t", true, "on by default");
    set.StringVar(&s, "s", "", "some text");
    set.IntVar(&n, "n", 0, "a number");
    set.Var(&picky, "c", "a picky value");
  }
  bool b;
  bool t;
  std::string s;
  int64_t n;
  PickyValue picky;
};

// Aggregate initialisation fills the fields in declaration order, so a row that sets n must also
// spell out b, t and s.
struct ParseCase {
  const char* label;
  std::vector<std::string> args;
  Outcome outcome;
  std::vector<std::string> rest;
  // Values after parsing (unchanged defaults unless the case sets them).
  bool b = false;
  bool t = true;
  std::string s = "";
  int64_t n = 0;
  // First line written to the error stream; empty when nothing is written.
  std::string message = "";
};

// Bool options take a value only after '=', while other options take the next argument whatever it
// looks like. Parsing stops at the first non-option (a lone "-" counts as one) or after consuming
// one "--". A -h or -help, with or without a value, stops with kHelp and leaves the rest as
// arguments. Refused text appears quoted with escapes in the message.
const ParseCase kParseCases[] = {
    {"nothing", {}, Outcome::kOk, {}},
    {"bool alone", {"-b"}, Outcome::kOk, {}, true},
    {"two dashes", {"--b", "--s", "x"}, Outcome::kOk, {}, true, true, "x"},
    {"bool with =false", {"-t=false"}, Outcome::kOk, {}, false, false},
    {"bool with =0", {"--t=0", "-b=T"}, Outcome::kOk, {}, true, false},
    {"bool never takes the next argument",
     {"-b", "false"},
     Outcome::kOk,
     {"false"},
     true},
    {"value as next argument",
     {"-s", "v", "-n", "-5"},
     Outcome::kOk,
     {},
     false,
     true,
     "v",
     -5},
    {"value after =, keeping later =",
     {"-s=a=b"},
     Outcome::kOk,
     {},
     false,
     true,
     "a=b"},
    {"empty value after =", {"--s=", "x"}, Outcome::kOk, {"x"}},
    {"next argument taken even if it looks like an option",
     {"-s", "-b"},
     Outcome::kOk,
     {},
     false,
     true,
     "-b"},
    {"later option overrides",
     {"-n", "1", "-n=2"},
     Outcome::kOk,
     {},
     false,
     true,
     "",
     2},
    {"stops at first non-option",
     {"-b", "version", "-n", "3"},
     Outcome::kOk,
     {"version", "-n", "3"},
     true},
    {"non-option first", {"version"}, Outcome::kOk, {"version"}},
    {"single dash is a non-option", {"-", "-b"}, Outcome::kOk, {"-", "-b"}},
    {"double dash ends options and is consumed",
     {"--", "-b"},
     Outcome::kOk,
     {"-b"}},
    {"only the first double dash is consumed",
     {"-b", "--", "--"},
     Outcome::kOk,
     {"--"},
     true},
    {"help", {"-h"}, Outcome::kHelp, {}, false, true, "", 0, "Usage of prog:"},
    {"long help",
     {"--help"},
     Outcome::kHelp,
     {},
     false,
     true,
     "",
     0,
     "Usage of prog:"},
    {"help with a value",
     {"-help=x", "-b"},
     Outcome::kHelp,
     {"-b"},
     false,
     true,
     "",
     0,
     "Usage of prog:"},
    {"options before help still apply",
     {"-b", "-h"},
     Outcome::kHelp,
     {},
     true,
     true,
     "",
     0,
     "Usage of prog:"},
    {"undefined",
     {"-nope", "x"},
     Outcome::kError,
     {"x"},
     false,
     true,
     "",
     0,
     "flag provided but not defined: -nope"},
    {"undefined with value",
     {"--nope=1"},
     Outcome::kError,
     {},
     false,
     true,
     "",
     0,
     "flag provided but not defined: -nope"},
    {"int refuses text",
     {"-n", "abc"},
     Outcome::kError,
     {},
     false,
     true,
     "",
     0,
     R"(invalid value "abc" for flag -n: parsing "abc": invalid syntax)"},
    {"int out of range",
     {"-n=9223372036854775808"},
     Outcome::kError,
     {},
     false,
     true,
     "",
     0,
     R"(invalid value "9223372036854775808" for flag -n: parsing )"
     R"("9223372036854775808": value out of range)"},
    {"refused value is quoted with escapes",
     {"-n", "1\n\"\x01"},
     Outcome::kError,
     {},
     false,
     true,
     "",
     0,
     R"(invalid value "1\n\"\x01" for flag -n: parsing "1\n\"\x01": )"
     R"(invalid syntax)"},
    {"bool refuses text",
     {"-b=maybe"},
     Outcome::kError,
     {},
     false,
     true,
     "",
     0,
     R"(invalid value "maybe" for flag -b: parse error)"},
    {"custom value refuses",
     {"-c", "bad"},
     Outcome::kError,
     {},
     false,
     true,
     "",
     0,
     R"(invalid value "bad" for flag -c: nope)"},
    {"missing value",
     {"-b", "-s"},
     Outcome::kError,
     {},
     true,
     true,
     "",
     0,
     "flag needs an argument: -s"},
    {"missing value after two dashes",
     {"--n"},
     Outcome::kError,
     {},
     false,
     true,
     "",
     0,
     "flag needs an argument: -n"},
    {"three dashes",
     {"---x"},
     Outcome::kError,
     {},
     false,
     true,
     "",
     0,
     "bad flag syntax: ---x"},
    {"no name",
     {"-=x"},
     Outcome::kError,
     {},
     false,
     true,
     "",
     0,
     "bad flag syntax: -=x"},
    {"no name after two dashes",
     {"--=x"},
     Outcome::kError,
     {},
     false,
     true,
     "",
     0,
     "bad flag syntax: --=x"},
};

TEST(FlagSetTest, ParsesCommandLines) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.label);
    // A fresh set and fresh options per row, so no value or parsed state carries over between
    // cases.
    FlagSet set("prog");
    Options o(set);
    std::ostringstream err;
    EXPECT_EQ(set.Parse(c.args, err), c.outcome);
    // Parsed is true after every outcome, errors included.
    EXPECT_TRUE(set.Parsed());
    EXPECT_EQ(o.b, c.b);
    EXPECT_EQ(o.t, c.t);
    EXPECT_EQ(o.s, c.s);
    EXPECT_EQ(o.n, c.n);
    // A successful parse writes nothing and leaves only the unconsumed arguments.
    if (c.outcome == Outcome::kOk) {
      EXPECT_EQ(set.Args(), c.rest);
      EXPECT_EQ(err.str(), "");
      continue;
    }
    // Remaining arguments are compared for help. On error rows the rest field goes unchecked.
    if (c.outcome == Outcome::kHelp) {
      EXPECT_EQ(set.Args(), c.rest);
    }
    // The message (if any) comes first, then always the whole listing.
    const std::string text = err.str();
    // If the text has no newline, find returns npos and the whole text is compared. For help, the
    // first line is the listing's own heading.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.message);
    std::ostringstream usage;
    set.PrintUsage(usage);
    // Guards the subtraction below: a shorter text would make the start position wrap around and
    // substr throw.
    ASSERT_GE(text.size(), usage.str().size());
    // The listing must be the exact tail of the output, so any message comes before it and nothing
    // follows it.
    EXPECT_EQ(text.substr(text.size() - usage.str().size()), usage.str());
  }
}

// Parsing stops at the refused "-c bad". The earlier -n 7 and -c good stay applied, and the picky
// value keeps "good".
TEST(FlagSetTest, RefusedValueKeepsTheOldOne) {
  FlagSet set("prog");
  Options o(set);
  std::ostringstream err;
  ASSERT_EQ(set.Parse({"-n", "7", "-c", "good", "-c", "bad"}, err),
            Outcome::kError);
  EXPECT_EQ(o.n, 7);
  EXPECT_EQ(o.picky.String(), "good");
}

// Once h and help are defined, they parse as an ordinary bool and string instead of asking for
// help, and "-help me" takes its next argument.
TEST(FlagSetTest, DefinedHelpOptionIsAnOrdinaryOption) {
  FlagSet set("prog");
  bool* h = set.Bool("h", false, "my own h");
  std::string* help = set.String("help", "", "my own help");
  std::ostringstream err;
  EXPECT_EQ(set.Parse({"-h", "-help", "me", "x"}, err), Outcome::kOk);
  EXPECT_TRUE(*h);
  EXPECT_EQ(*help, "me");
  EXPECT_EQ(set.Args(), std::vector<std::string>{"x"});
  EXPECT_EQ(err.str(), "");
}

// Parsed is false before any Parse and true after one, even with no arguments.
TEST(FlagSetTest, ParsedOnlyAfterParse) {
  FlagSet set("prog");
  EXPECT_FALSE(set.Parsed());
  std::ostringstream err;
  set.Parse({}, err);
  EXPECT_TRUE(set.Parsed());
}

// The listing is sorted by name, shows bools without a type word, and shows "string", "int" or
// "value" for the other kinds. Each usage line is indented by four spaces and a tab. A default
// shows only when it is not the empty or zero text. So false, 0 and "" vanish, a string "0" shows
// quoted, and FlagValue defaults show unquoted.
TEST(FlagSetTest, ListsOptionsInNameOrder) {
  FlagSet set("prog");
  set.Bool("verbose", false, "talk more");
  set.Bool("color", true, "use colours");
  set.String("conf", "", "config file path");
  set.String("name", "x \"y\"", "who");
  set.Int("n", 0, "count");
  set.Int("port", 3000, "where to listen");
  set.Bool("q", false, "quiet");
  set.String("zero", "0", "zero text");
  PickyValue trace;
  trace.Set(":0");
  set.Var(&trace, "trace", "first line\nsecond line");
  PickyValue level;
  set.Var(&level, "v", "log level");

  std::ostringstream out;
  set.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of prog:\n"
            "  -color\n"
            "    \tuse colours (default true)\n"
            "  -conf string\n"
            "    \tconfig file path\n"
            "  -n int\n"
            "    \tcount\n"
            "  -name string\n"
            "    \twho (default \"x \\\"y\\\"\")\n"
            "  -port int\n"
            "    \twhere to listen (default 3000)\n"
            "  -q\n"
            "    \tquiet\n"
            "  -trace value\n"
            "    \tfirst line\n"
            "    \tsecond line (default :0)\n"
            "  -v value\n"
            "    \tlog level\n"
            "  -verbose\n"
            "    \ttalk more\n"
            "  -zero string\n"
            "    \tzero text (default \"0\")\n");

  // What is not an option follows the listing, on the help and on errors.
  set.set_usage_footer("Commands:\n  go\n");
  // The footer follows the listing on both help and error output. The same set is parsed twice
  // here.
  std::ostringstream help;
  EXPECT_EQ(set.Parse({"-h"}, help), Outcome::kHelp);
  EXPECT_EQ(help.str(), out.str() + "Commands:\n  go\n");
  std::ostringstream refused;
  EXPECT_EQ(set.Parse({"-nosuch"}, refused), Outcome::kError);
  EXPECT_TRUE(refused.str().ends_with(out.str() + "Commands:\n  go\n"));
}

// The threshold is 0 when entered, so no default appears even though it is 2 later. Lookup reports
// the live value and returns null for unknown names.
TEST(FlagSetTest, DefaultIsTheTextWhenEntered) {
  FlagSet set("prog");
  int64_t threshold = 0;
  set.IntVar(&threshold, "stderrthreshold", 0, "threshold");
  // Set after entering, as the logger does with its threshold: the listing
  // still shows the value from the moment the option was entered.
  threshold = 2;
  std::ostringstream out;
  set.PrintDefaults(out);
  EXPECT_EQ(out.str(), "  -stderrthreshold int\n    \tthreshold\n");
  EXPECT_EQ(set.Lookup("stderrthreshold")->String(), "2");
  EXPECT_EQ(set.Lookup("nope"), nullptr);
}

// Repeated, empty, dash-led and '='-holding names all throw invalid_argument at registration.
TEST(FlagSetTest, RefusesUnusableOrRepeatedNames) {
  FlagSet set("prog");
  set.Bool("x", false, "");
  EXPECT_THROW(set.Bool("x", true, ""), std::invalid_argument);
  EXPECT_THROW(set.Bool("", true, ""), std::invalid_argument);
  EXPECT_THROW(set.Bool("-y", true, ""), std::invalid_argument);
  EXPECT_THROW(set.Bool("a=b", true, ""), std::invalid_argument);
}

// CommandLine returns the same set on every call, named after the program.
TEST(FlagSetTest, CommandLineIsOneSetNamedAfterTheProgram) {
  FlagSet& set = CommandLine();
  EXPECT_EQ(&set, &CommandLine());
  EXPECT_EQ(set.program_name(), "tarvex");
}

TEST(FlagValueTest, BoolSpellings) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
  };
  // Only 1, t, T, true, TRUE and True and their false counterparts pass. Mixed case like tRUE,
  // leading spaces, empty text and other digits are refused.
  constexpr Case kCases[] = {
      {"1", true, true},      {"t", true, true},       {"T", true, true},
      {"true", true, true},   {"TRUE", true, true},    {"True", true, true},
      {"0", true, false},     {"f", true, false},      {"F", true, false},
      {"false", true, false}, {"FALSE", true, false},  {"False", true, false},
      {"", false, false},     {"yes", false, false},   {"tRUE", false, false},
      {"2", false, false},    {" true", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts opposite the expected value, so an accepted text must write it and a refused one must
    // leave it as before.
    bool target = !c.value;
    const bool before = target;
    BoolValue value(&target);
    const Error err = value.Set(c.text);
    EXPECT_EQ(!err, c.ok);
    EXPECT_EQ(target, c.ok ? c.value : before);
  }
}

TEST(FlagValueTest, ParseInt) {
  struct Case {
    const char* text;
    int bits;
    int64_t value;
    const char* error;  // null when accepted
  };
  // bits sets the accepted width: 32 limits values to the int32 range, so 2147483648 is out of
  // range there though fine at 64. Leading zeros and a plus sign are accepted, while hex,
  // underscores, spaces and fractions are not.
  constexpr Case kCases[] = {
      {"0", 64, 0, nullptr},
      {"+7", 64, 7, nullptr},
      {"-7", 64, -7, nullptr},
      {"007", 64, 7, nullptr},
      {"2147483647", 32, 2147483647, nullptr},
      {"-2147483648", 32, -2147483648LL, nullptr},
      {"2147483648", 32, 0, R"(parsing "2147483648": value out of range)"},
      {"-2147483649", 32, 0, R"(parsing "-2147483649": value out of range)"},
      {"9223372036854775807", 64, INT64_MAX, nullptr},
      {"-9223372036854775808", 64, INT64_MIN, nullptr},
      {"99999999999999999999", 64, 0,
       R"(parsing "99999999999999999999": value out of range)"},
      {"", 64, 0, R"(parsing "": invalid syntax)"},
      {"-", 64, 0, R"(parsing "-": invalid syntax)"},
      {"1.5", 64, 0, R"(parsing "1.5": invalid syntax)"},
      {" 1", 64, 0, R"(parsing " 1": invalid syntax)"},
      {"0x10", 64, 0, R"(parsing "0x10": invalid syntax)"},
      {"1_000", 64, 0, R"(parsing "1_000": invalid syntax)"},
      // Syntax is judged before range.
      {"99999999999999999999x", 64, 0,
       R"(parsing "99999999999999999999x": invalid syntax)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // 42 marks the output untouched: a refused text must not write it.
    int64_t out = 42;
    const Error err = ParseInt(c.text, c.bits, &out);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(out, c.value);
    } else {
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(out, 42);
    }
  }
}

TEST(FlagValueTest, QuoteText) {
  struct Case {
    std::string_view text;
    const char* quoted;
  };
  // Quotes and backslashes get a backslash, tab, CR and LF get short escapes, and NUL and DEL get
  // \x escapes. Bytes that are not valid UTF-8, a lone encoded surrogate included, are escaped one
  // by one, while valid non-ASCII text stays as is.
  const Case kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"tab\there\r\n", R"("tab\there\r\n")"},
      {std::string_view("nul\0del\x7f", 8), R"("nul\x00del\x7f")"},
      {"网卡", "\"网卡\""},
      {"\xff\xc3(", R"("\xff\xc3(")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a lone surrogate
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(QuoteText(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace tarvex::utils
