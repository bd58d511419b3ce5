/*
 * Checks the client configuration path end to end. Decode reads YAML into a ClientConfig,
 * returning an error and optionally a list of per-key problems. FillDefaults and Normalise then
 * complete it as start-up does, ConfigLine prints it with the password and security key left out,
 * and Review lists values that cannot work while adding a missing admin slash. Most tests run case
 * tables: the file table compares each result's printed line and checks that the decoding error
 * holds given fragments in order. A closing loop feeds random and damaged text to check that
 * Decode answers with a yaml-prefixed error instead of throwing.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarvex::config {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Decodes, fills the defaults and normalises, as start-up does.
ClientConfig Prepare(std::string_view yaml, Error* err) {
  // Decoding goes first and its error is only stored, so defaults and normalisation still run on
  // whatever was decoded and a bad file still gives a complete configuration, as the error cases'
  // lines show.
  ClientConfig cfg;
  *err = Decode(yaml, cfg);
  FillDefaults(cfg);
  Normalise(cfg);
  return cfg;
}

// "ADMIN" in an expected line stands for the default admin URL.
std::string Expand(std::string line) {
  // Only the first ADMIN is replaced, 5 being its length; each expected line names it at most
  // once, right after the opening brace.
  if (size_t at = line.find("ADMIN"); at != std::string::npos) {
    line.replace(at, 5, DefaultAdminUrl());
  }
  return line;
}

// The label names the case in failure traces through SCOPED_TRACE, and an empty error list marks a
// file that must decode without any error.
struct FileCase {
  const char* label;
  std::string_view yaml;
  // The configuration line after defaults and normalisation.
  const char* line;
  // Parts of the decoding error, in order; none when the file is good.
  std::vector<std::string> error = {};
};

// Expected lines read &{admin user [servers] port mode {duration}}, each server as {inf external
// internal}, and the password never shows. The empty file gives the defaults: the ADMIN URL, an
// empty user, no servers, port 3000, mode Cli and no duration. Cases holding NUL bytes pass an
// explicit length to string_view, since a plain literal would end at the first NUL.
const FileCase kFileCases[] = {
    {"empty file", "", "&{ADMIN  [] 3000 Cli {}}"},
    {"comments only", "# nothing here\n", "&{ADMIN  [] 3000 Cli {}}"},
    {"null document", "~\n", "&{ADMIN  [] 3000 Cli {}}"},
    {"everything set",
     "admin: http://a.example/\n"
     "user: 13800138000\n"
     "pwd: secret\n"
     "serverIps:\n"
     "  - inf: eth0\n"
     "    externalAddress: 203.0.113.5\n"
     "    interAddress: 10.0.0.5:9000\n"
     "proxyPort: 8888\n"
     "mode: Nod\n"
     "options:\n"
     "  duration: 0\n",
     "&{http://a.example/ 13800138000 [{eth0 203.0.113.5:8888 10.0.0.5:9000}] "
     "8888 Nod {0}}"},
    {"default port goes onto bare addresses",
     "serverIps:\n"
     "  - {inf: a, externalAddress: 203.0.113.5, interAddress: 10.0.0.5}\n"
     "  - {inf: b, interAddress: '10.0.0.6'}\n"
     "  - ~\n",
     "&{ADMIN  [{a 203.0.113.5:3000 10.0.0.5:3000} {b :3000 10.0.0.6:3000} "
     "{ :3000 :3000}] 3000 Cli {}}"},
    {"any colon counts as a port",
     "proxyPort: 81\nserverIps: [{externalAddress: '[::1]', interAddress: "
     "'h:'}]\n",
     "&{ADMIN  [{ [::1] h:}] 81 Cli {}}"},
    {"empty list", "serverIps: []\nmode: Own\n", "&{ADMIN  [] 3000 Own {}}"},
    {"empty mode and admin", "mode: ''\nadmin: \"\"\n",
     "&{ADMIN  [] 3000 Cli {}}"},
    {"null values", "mode:\nadmin: null\nuser: ~\nproxyPort:\noptions:\n",
     "&{ADMIN  [] 3000 Cli {}}"},
    {"port 0 means the default", "proxyPort: 0\n", "&{ADMIN  [] 3000 Cli {}}"},
    {"bare duration", "options: {duration: 30}\n",
     "&{ADMIN  [] 3000 Cli {30}}"},
    {"quoted duration", "options: {duration: \"30\"}\n",
     "&{ADMIN  [] 3000 Cli {30}}"},
    {"texts kept as written",
     "user: 0013800138000\nmode: 1e3\nadmin: true\n"
     "options: {duration: 0x1E}\n",
     "&{true 0013800138000 [] 3000 1e3 {0x1E}}"},
    {"quoted null is a text", "user: 'null'\nmode: \"~\"\n",
     "&{ADMIN null [] 3000 ~ {}}"},
    {"unknown and miscased keys ignored",
     "Admin: x\nUSER: y\nproxyport: 1\nextra: [1, {a: b}]\n"
     "options: {duration: 5, Duration: 6, other: [x]}\n"
     "serverIps: [{inf: a, port: 9, InterAddress: z}]\n",
     "&{ADMIN  [{a :3000 :3000}] 3000 Cli {5}}"},
    {"later duplicate key wins", "user: a\nuser: b\n",
     "&{ADMIN b [] 3000 Cli {}}"},
    {"port in YAML integer forms", "proxyPort: 0x1F90\n",
     "&{ADMIN  [] 8080 Cli {}}"},
    {"largest port text", "proxyPort: 18446744073709551615\n",
     "&{ADMIN  [] 18446744073709551615 Cli {}}"},
    {"UTF-8 byte order mark", "\xEF\xBB\xBFuser: 138\ninf: 网卡\n",
     "&{ADMIN 138 [] 3000 Cli {}}"},
    {"UTF-16 with byte order mark",
     std::string_view("\xFF\xFEu\0s\0e\0r\0:\0 \0"
                      "1\0"
                      "3\0\n\0",
                      20),
     "&{ADMIN 13 [] 3000 Cli {}}"},

    // A bad value spoils its own field only.
    {"text port",
     "user: 13800138000\nmode: Nod\nproxyPort: abc\nadmin: http://b/\n",
     "&{http://b/ 13800138000 [] 3000 Nod {}}",
     {"yaml: line 3, column 12: cannot unmarshal !!str `abc` into uint64"}},
    {"negative port",
     "proxyPort: -1\nmode: Nat\n",
     "&{ADMIN  [] 3000 Nat {}}",
     {"line 1, column 12: cannot unmarshal !!int `-1` into uint64"}},
    {"port past 64 bits",
     "proxyPort: 99999999999999999999999\n",
     "&{ADMIN  [] 3000 Cli {}}",
     {"cannot unmarshal !!int `99999999999999999999999` into uint64"}},
    {"port one past 64 bits",
     "proxyPort: 18446744073709551616\n",
     "&{ADMIN  [] 3000 Cli {}}",
     {"`18446744073709551616` into uint64"}},
    {"quoted port",
     "proxyPort: \"8888\"\n",
     "&{ADMIN  [] 3000 Cli {}}",
     {"cannot unmarshal !!str `8888` into uint64"}},
    {"fractional port",
     "proxyPort: 3000.5\n",
     "&{ADMIN  [] 3000 Cli {}}",
     {"cannot unmarshal !!float `3000.5` into uint64"}},
    {"list port",
     "proxyPort: [1]\n",
     "&{ADMIN  [] 3000 Cli {}}",
     {"cannot unmarshal !!seq into uint64"}},
    {"list for a text",
     "user: [a]\nmode: Own\n",
     "&{ADMIN  [] 3000 Own {}}",
     {"line 1, column 7: cannot unmarshal !!seq into string"}},
    {"serverIps not a list",
     "serverIps: eth0\nuser: u\n",
     "&{ADMIN u [] 3000 Cli {}}",
     {"cannot unmarshal !!str `eth0` into []ServerIp"}},
    {"serverIps a mapping",
     "serverIps: {inf: a}\n",
     "&{ADMIN  [] 3000 Cli {}}",
     {"cannot unmarshal !!map into []ServerIp"}},
    {"entries that are not mappings are left out",
     "serverIps:\n  - eth0\n  - {inf: b, interAddress: 10.0.0.6}\n  - [x]\n",
     "&{ADMIN  [{b :3000 10.0.0.6:3000}] 3000 Cli {}}",
     {"yaml: unmarshal errors: ",
      "line 2, column 5: cannot unmarshal !!str `eth0` into ServerIp; ",
      "line 4, column 5: cannot unmarshal !!seq into ServerIp"}},
    {"options not a mapping",
     "options: 30\n",
     "&{ADMIN  [] 3000 Cli {}}",
     {"cannot unmarshal !!int `30` into Options"}},

    // Nothing is decoded from a file that is not a mapping.
    {"list at the top",
     "- user: a\n- b\n",
     "&{ADMIN  [] 3000 Cli {}}",
     {"yaml: line 1, column 1: cannot unmarshal !!seq into ClientConfig"}},
    {"text at the top",
     "just some words\n",
     "&{ADMIN  [] 3000 Cli {}}",
     {"cannot unmarshal !!str `just some words` into ClientConfig"}},
    {"invalid YAML",
     "user: a\nmode: [Nod\n",
     "&{ADMIN  [] 3000 Cli {}}",
     {"yaml: line 3, column 1: end of sequence flow not found"}},
    {"bad indentation",
     "user: a\n  mode: b\n",
     "&{ADMIN  [] 3000 Cli {}}",
     {"yaml: line 2, column 7: illegal map value"}},
    {"unknown alias",
     "user: *who\n",
     "&{ADMIN  [] 3000 Cli {}}",
     {"yaml: line 1, column 7: ", "anchor"}},
    {"control characters",
     std::string_view("user: a\nmode: \x01\x00\x02\n", 18),
     "&{ADMIN  [] 3000 Cli {}}",
     {"yaml: line 2, column 7: control characters are not allowed"}},
    {"bytes that are not UTF-8",
     "user: a\nmode: N\xC3\x28\n",
     "&{ADMIN  [] 3000 Cli {}}",
     {"yaml: line 2, column 8: invalid UTF-8"}},
};

// The line is compared before the error is looked at, so the error cases also show that one bad
// value leaves the other fields decoded and defaulted.
TEST(ConfigDecodeTest, Files) {
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.label);
    Error err;
    const ClientConfig cfg = Prepare(c.yaml, &err);
    EXPECT_EQ(ConfigLine(cfg), Expand(c.line));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith("yaml: "));
    size_t at = 0;
    for (const std::string& part : c.error) {
      const size_t found = err.Message().find(part, at);
      ASSERT_NE(found, std::string::npos)
          << "\"" << part << "\" in \"" << err.Message() << "\"";
      at = found + part.size();
    }
  }
}

// The password must survive decoding even when another field fails, as the text port does in the
// second file, yet stay out of the printed line.
TEST(ConfigDecodeTest, PasswordDecodedButNeverInTheLine) {
  const std::string_view kFiles[] = {
      "user: 13800138000\npwd: s3cr3t-pw\n",
      "pwd: s3cr3t-pw\nproxyPort: bad\nuser: 1\n",
      "pwd: s3cr3t-pw\nserverIps: [{inf: a}]\nmode: Nod\n",
  };
  for (std::string_view yaml : kFiles) {
    Error err;
    const ClientConfig cfg = Prepare(yaml, &err);
    EXPECT_EQ(cfg.Pwd, "s3cr3t-pw");
    EXPECT_THAT(ConfigLine(cfg), Not(HasSubstr("s3cr3t-pw")));
  }
}

// The key keeps its scalar text exactly, even digits YAML would read as a number, while a null,
// absent or sequence value leaves it empty.
TEST(ConfigDecodeTest, SecurityKeyDecodedAsWrittenButNeverInTheLine) {
  struct Case {
    std::string_view yaml;
    const char* key;
  };
  const Case kCases[] = {
      {"securityKey: 0123456789abcdef\n", "0123456789abcdef"},
      // Kept as written, whatever YAML would read it as.
      {"securityKey: 1234567890123456\n", "1234567890123456"},
      {"securityKey: \" spaced  key \"\n", " spaced  key "},
      {"securityKey: ~\nuser: 13800138000\n", ""},
      {"user: 13800138000\n", ""},
      {"securityKey: [a]\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.yaml);
    Error err;
    const ClientConfig cfg = Prepare(c.yaml, &err);
    EXPECT_EQ(cfg.SecurityKey, c.key);
    // An empty expected key is not searched for, as every text contains the empty string.
    if (*c.key != '\0') {
      EXPECT_THAT(ConfigLine(cfg), Not(HasSubstr(c.key)));
    }
  }
}

// With no value given, the status port is the proxy port plus one after defaults, so 3000 gives
// 3001 and 8080 gives 8081. An explicit 0 or any other number is kept as it is, while null or a
// decoding error leaves the derived value.
TEST(ConfigDecodeTest, StatusPortDefaultsToTheNextPortAndZeroTurnsItOff) {
  struct Case {
    std::string_view yaml;
    uint64_t port;
    const char* error;  // part of the decoding error; empty for none
  };
  const Case kCases[] = {
      {"", 3001, ""},
      {"proxyPort: 8080\n", 8081, ""},
      {"options: {statusPort: 0}\n", 0, ""},
      {"proxyPort: 8080\noptions: {statusPort: 9000}\n", 9000, ""},
      {"options: {statusPort: ~}\n", 3001, ""},
      {"options: {statusPort: 0x2328}\n", 9000, ""},
      // Kept even past the largest port: binding it then fails with a
      // warning, which is what a bad value gets.
      {"options: {statusPort: 70000}\n", 70000, ""},
      {"options: {duration: 30, statusPort: 9000}\n", 9000, ""},
      {"options: {statusPort: -1}\n", 3001,
       "cannot unmarshal !!int `-1` into uint64"},
      {"options: {statusPort: off}\n", 3001,
       "cannot unmarshal !!bool `off` into uint64"},
      {"options: {statusPort: '9000'}\n", 3001,
       "cannot unmarshal !!str `9000` into uint64"},
      {"options: {StatusPort: 9000}\n", 3001, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.yaml);
    Error err;
    const ClientConfig cfg = Prepare(c.yaml, &err);
    EXPECT_EQ(cfg.Opt.StatusPort, c.port);
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
    }
    // The configuration line keeps its form.
    EXPECT_THAT(ConfigLine(cfg), Not(HasSubstr("9000")));
  }
}

// The exit node's target rules: private targets refused and the mail ports
// closed unless the file says otherwise; a port list with one bad entry is
// ignored whole, so that it never opens what its owner meant to close.
TEST(ConfigDecodeTest, TargetRulesKeepTheirSafeDefaults) {
  using Ports = std::vector<uint16_t>;
  // The blocked target ports when the key is absent or its list fails to decode; an explicit null
  // or an empty list blocks nothing.
  const Ports kMail{25, 465, 587};
  struct Case {
    std::string_view yaml;
    bool allow_private;
    Ports ports;
    const char* error;  // part of the decoding error; empty for none
  };
  // allowPrivateTargets takes only a YAML bool; a null, an absent key or a wrong type leaves it
  // false.
  const Case kCases[] = {
      {"", false, kMail, ""},
      {"options: {allowPrivateTargets: true}\n", true, kMail, ""},
      {"options: {allowPrivateTargets: ~}\n", false, kMail, ""},
      {"options: {allowPrivateTargets: 1}\n", false, kMail,
       "cannot unmarshal !!int `1` into bool"},
      {"options: {blockedTargetPorts: [25, 2525]}\n", false, {25, 2525}, ""},
      {"options: {blockedTargetPorts: []}\n", false, {}, ""},
      {"options: {blockedTargetPorts: ~}\n", false, {}, ""},
      {"options: {blockedTargetPorts: [25, 70000]}\n", false, kMail,
       "into uint16"},
      {"options: {blockedTargetPorts: [25, smtp]}\n", false, kMail,
       "into uint16"},
      {"options: {blockedTargetPorts: 25}\n", false, kMail, "into []uint16"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.yaml);
    std::vector<Problem> problems;
    ClientConfig cfg;
    // Only Decode runs here, without FillDefaults or Normalise, so these defaults come from Decode
    // or the ClientConfig it starts from; the problem list is passed but not checked.
    const Error err = Decode(c.yaml, cfg, &problems);
    EXPECT_EQ(cfg.Opt.AllowPrivateTargets, c.allow_private);
    EXPECT_EQ(cfg.Opt.BlockedTargetPorts, c.ports);
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
    }
  }
}

TEST(ConfigDecodeTest, KeptConnectionFlagsAreOnUnlessTurnedOff) {
  struct Case {
    std::string_view yaml;  // "K" stands for the flag's key
    bool keep;
    const char* error;  // part of the decoding error; empty for none
  };
  // A null leaves the flag on, YAML words such as off and no turn it off, and a number or a quoted
  // text fails decoding with the flag still on.
  const Case kCases[] = {
      {"", true, ""},
      {"options: {K: false}\n", false, ""},
      {"options: {K: true}\n", true, ""},
      {"options: {K: off}\n", false, ""},
      {"options: {K: ~}\n", true, ""},
      {"options: {duration: 30, K: no}\n", false, ""},
      {"options: {K: 0}\n", true, "cannot unmarshal !!int `0` into bool"},
      {"options: {K: 'false'}\n", true,
       "cannot unmarshal !!str `false` into bool"},
  };
  // Pointers to members let one case table run against both flags, each read back through
  // cfg.Opt.*flag.
  const std::pair<std::string, bool Options::*> kFlags[] = {
      {"keepTargetConnections", &Options::KeepTargetConnections},
      {"keepApplicationConnections", &Options::KeepApplicationConnections},
  };
  for (const auto& [key, flag] : kFlags) {
    for (const Case& c : kCases) {
      std::string yaml(c.yaml);
      // Puts the flag's key in place of the single K; no case text holds another capital K, so the
      // first match is the placeholder.
      if (const size_t at = yaml.find('K'); at != std::string::npos) {
        yaml.replace(at, 1, key);
      }
      SCOPED_TRACE(yaml);
      std::vector<Problem> problems;
      ClientConfig cfg;
      const Error err = Decode(yaml, cfg, &problems);
      EXPECT_EQ(cfg.Opt.*flag, c.keep);
      if (*c.error == '\0') {
        EXPECT_FALSE(err) << err.Message();
      } else {
        EXPECT_THAT(err.Message(), HasSubstr(c.error));
      }
    }
    // Keys are matched as written.
    std::string upper = key;
    // Capitalising the first letter makes a key that differs only in case, and decoding it must
    // leave the flag at its default of true.
    upper[0] = 'K';
    ClientConfig cfg;
    // nullptr asks for no problem list, and the returned error is dropped because only the flag's
    // value is checked.
    Decode("options: {" + upper + ": false}\n", cfg, nullptr);
    EXPECT_TRUE(cfg.Opt.*flag) << upper;
  }
  // A near miss is named.
  ClientConfig cfg;
  std::vector<Problem> problems;
  // The key is one letter short of the real one: it must give exactly one problem, whose text
  // suggests the full options path.
  Decode("options: {keepTargetConnection: false}\n", cfg, &problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0].Text(),
              HasSubstr("(did you mean options.keepTargetConnections?)"));
}

TEST(ConfigDecodeTest, FieldsKeepTheirOrderInTheRecord) {
  Error err;
  // Each server keeps a port it was written with, and only bare addresses get proxyPort 7
  // appended: e1 becomes e1:7 while e2:2 stays, so Normalise works per field and keeps the entries
  // in order.
  const ClientConfig cfg = Prepare(
      "serverIps:\n"
      "  - {inf: one, externalAddress: e1, interAddress: i1:1}\n"
      "  - {inf: two, externalAddress: 'e2:2', interAddress: i2}\n"
      "proxyPort: 7\n",
      &err);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(cfg.ServerIps.size(), 2u);
  EXPECT_EQ(cfg.ServerIps[0].Inf, "one");
  EXPECT_EQ(cfg.ServerIps[0].Eadd, "e1:7");
  EXPECT_EQ(cfg.ServerIps[0].Iadd, "i1:1");
  EXPECT_EQ(cfg.ServerIps[1].Inf, "two");
  EXPECT_EQ(cfg.ServerIps[1].Eadd, "e2:2");
  EXPECT_EQ(cfg.ServerIps[1].Iadd, "i2:7");
  EXPECT_EQ(cfg.ProxyPort, 7u);
}

TEST(ConfigDecodeTest, JunkGivesAShortErrorAndNoException) {
  // A long junk scalar is quoted in part only, with control text escaped.
  const std::string long_text(5000, 'x');
  // A 5000-character scalar at the top is not a mapping; its quote in the error is cut short and
  // ends in ..., keeping the message under 200 bytes.
  ClientConfig cfg;
  Error err = Decode(long_text, cfg);
  ASSERT_TRUE(err);
  EXPECT_LT(err.Message().size(), 200u);
  EXPECT_THAT(err.Message(), HasSubstr("...` into ClientConfig"));

  // Deep nesting is refused by the reader, not by running out of stack.
  err = Decode("user: " + std::string(100000, '['), cfg);
  // Only the start of the message and the nesting phrase are fixed; the column at which the reader
  // stops is left open.
  EXPECT_THAT(err.Message(), AllOf(StartsWith("yaml: line 1, column "),
                                   HasSubstr("nested too deeply")));

  // Random bytes, and valid files with random damage: always an answer.
  std::mt19937 rng(20240526);
  // The fixed seed above makes every run feed the same inputs, so a failure can be repeated; base
  // is a valid file with a server list and options to damage.
  const std::string base =
      "admin: http://a/\nuser: 1\nserverIps:\n  - {inf: a, interAddress: b}\n"
      "proxyPort: 9\noptions: {duration: 3}\n";
  // Even rounds are up to 299 random bytes, the empty text included; odd rounds overwrite base at
  // four random positions.
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    if (i % 2 == 0) {
      text.resize(rng() % 300);
      for (char& ch : text) ch = static_cast<char>(rng());
    } else {
      text = base;
      for (int k = 0; k < 4; ++k) {
        // rng() % 22 picks one of the 22 punctuation and whitespace characters listed, never the
        // literal's closing NUL.
        text[rng() % text.size()] = "[]{}:,-?&*!|>'\"%@`#\n \t"[rng() % 22];
      }
    }
    ClientConfig junk;
    // Whatever the input, nothing may throw out of Decode, and any error must still carry the
    // yaml: prefix.
    EXPECT_NO_THROW({
      err = Decode(text, junk);
      if (err) {
        EXPECT_THAT(err.Message(), StartsWith("yaml: "));
      }
    });
  }
}

// An all-empty configuration gets the port, admin URL and mode defaults, while user, password and
// duration stay empty.
TEST(ConfigDefaultsTest, FillsOnlyWhatIsMissing) {
  ClientConfig cfg;
  FillDefaults(cfg);
  EXPECT_EQ(cfg.ProxyPort, kDefaultProxyPort);
  EXPECT_EQ(cfg.Admin, DefaultAdminUrl());
  EXPECT_EQ(cfg.Mode, kDefaultMode);
  EXPECT_EQ(cfg.User, "");
  EXPECT_EQ(cfg.Pwd, "");
  EXPECT_EQ(cfg.Opt.Duration, "");

  // Every field FillDefaults touches is set here, so the printed line must come back just as
  // given, the small port 1 included.
  ClientConfig set{"http://x/", "u", "p", {}, 1, "Nat", {"5"}, {}};
  FillDefaults(set);
  EXPECT_EQ(ConfigLine(set), "&{http://x/ u [] 1 Nat {5}}");
}

// Review runs on a configuration that decoded cleanly and returns one value problem per key that
// cannot work, in its own check order; the several-at-once case shows proxyPort before admin
// before serverIps.
TEST(ConfigReviewTest, FindsWhatCannotWorkAndMendsTheAdminSlash) {
  struct Case {
    const char* label;
    std::string_view yaml;
    // Keys of the problems found, in order.
    std::vector<std::string> keys;
    // The admin URL afterwards; empty: as written.
    const char* admin = "";
  };
  // Durations must be plain signed decimal numbers, so 30s and 0x1E are refused, and mode is
  // matched case-sensitively; modes Nod and Own both need at least one server entry.
  const Case kCases[] = {
      {"defaults", "", {}},
      {"https with a path", "admin: HTTPS://a.example:8443/x/\n", {}},
      {"highest port", "proxyPort: 65535\n", {}},
      {"signed durations are numbers", "options: {duration: -5}\n", {}},
      {"node with a server", "mode: Own\nserverIps: [{inf: a}]\n", {}},
      {"slash added", "admin: http://a:1\n", {"admin"}, "http://a:1/"},
      {"slash added after a path", "admin: http://a/api\n", {"admin"},
       "http://a/api/"},
      {"no scheme", "admin: a.example/\n", {"admin"}},
      {"other scheme", "admin: ftp://a.example/\n", {"admin"}},
      {"no host", "admin: http:///\n", {"admin"}},
      {"port without host", "admin: http://:80/\n", {"admin"}},
      {"user information", "admin: http://u@a.example/\n", {"admin"}},
      {"blank inside", "admin: \"http://a .example/\"\n", {"admin"}},
      {"port past 16 bits", "proxyPort: 65536\n", {"proxyPort"}},
      {"duration with a unit", "options: {duration: 30s}\n",
       {"options.duration"}},
      {"duration in hex", "options: {duration: 0x1E}\n", {"options.duration"}},
      {"mode of another case", "mode: CLI\n", {"mode"}},
      {"node without servers", "mode: Nod\n", {"serverIps"}},
      {"several at once", "admin: x\nproxyPort: 70000\nmode: Own\n",
       {"proxyPort", "admin", "serverIps"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Error err;
    ClientConfig cfg = Prepare(c.yaml, &err);
    ASSERT_FALSE(err) << err.Message();
    // Saved so that cases with no expected admin can check that Review left the URL as it was.
    const std::string before = cfg.Admin;
    std::vector<std::string> keys;
    // Review may rewrite cfg.Admin while reporting it: a missing trailing slash is both listed
    // under admin and appended.
    for (const Problem& p : Review(cfg)) {
      keys.push_back(p.key);
      EXPECT_EQ(p.kind, Problem::Kind::kValue);
      EXPECT_THAT(p.Text(), StartsWith(p.key + ": "));
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(cfg.Admin, *c.admin != '\0' ? std::string(c.admin) : before);
  }
}

TEST(ConfigReviewTest, DecodingReportsUnknownKeysAndBadValuesByPlace) {
  ClientConfig cfg;
  std::vector<Problem> problems;
  // Decode collects every problem under a dotted or indexed key path while still returning a
  // decoding error for the bad values.
  Error err = Decode(
      "Mode: Nod\nproxyPort: [1]\nserverIps:\n  - {inf: a, Inf: b}\n"
      "  - 7\noptions: {Duration: 5}\nzzz: 1\n",
      cfg, &problems);
  ASSERT_TRUE(err);
  std::vector<std::string> seen;
  for (const Problem& p : problems) {
    // Each problem becomes its key plus its numeric kind, so one comparison checks keys, kinds and
    // their order.
    seen.push_back(p.key + " " + std::to_string(static_cast<int>(p.kind)));
  }
  // Kinds: 1 a bad value, 2 an unknown key.
  EXPECT_EQ(seen, (std::vector<std::string>{"Mode 2", "proxyPort 1",
                                            "serverIps[0].Inf 2",
                                            "serverIps[1] 1",
                                            "options.Duration 2", "zzz 2"}));
  // A key that differs in case or by a letter or two is named.
  EXPECT_THAT(problems[0].Text(), HasSubstr("(did you mean mode?)"));
  EXPECT_THAT(problems[2].Text(),
              HasSubstr("(did you mean serverIps[0].inf?)"));
  // zzz is close to no known key, so its text carries no suggestion.
  EXPECT_THAT(problems[5].Text(), Not(HasSubstr("did you mean")));
}

// Only the shape of the built-in URL is fixed: an http scheme and a trailing slash, the same shape
// that gives no problems in the defaults case of Review.
TEST(ConfigDefaultsTest, DefaultAdminUrlIsAnHttpBase) {
  EXPECT_THAT(std::string(DefaultAdminUrl()),
              AllOf(StartsWith("http://"), ::testing::EndsWith("/")));
}

}  // namespace
}  // namespace tarvex::config
