// The account record: validation, the error catalogue, text forms and the
// JSON forms of the records.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "algo/algo.h"
#include "algo/codec.h"
#include "algo/support.h"

namespace tarvex::algo {
namespace {

using testing::TakeLogs;

// One row of the validation table: the inputs given to NewUser, the error isVaild must return
// (matched by identity, nullptr meaning no error at all), and the exact text of the one ERROR
// record the port check must log. A row without port_log expects no log record whatever.
struct ValidationCase {
  const char* name;
  const char* mode;
  const char* user;
  const char* passwd;
  std::vector<std::string> address;
  const Error* want;               // nullptr: valid
  const char* port_log = nullptr;  // the port check's ERROR record, if any
};

// Many rows fail more than one check, so the expected error shows which check runs first: the mode
// (case-sensitive, "cli" is refused), then the user, then the password length, then its
// characters, then each address in list order. For example, "aaaa" is both short and letters only,
// but gives PwdLowLenErr.
TEST(ValidationTest, FirstFailedCheckDecides) {
  const ValidationCase cases[] = {
      {"valid", "Cli", "13800138000", "abc123", {"1.2.3.4:8080"}, nullptr},
      {"every mode", "Own", "13800138000", "abc123", {}, nullptr},
      {"mode in lower case before the user",
       "cli",
       "bad",
       "x",
       {},
       &ClientTypeErr},
      {"unknown mode", "Srv", "13800138000", "abc123", {}, &ClientTypeErr},
      {"11 digits starting 138", "Nod", "13812345678", "abc123", {}, nullptr},
      {"second digit 2", "Cli", "12812345678", "abc123", {}, &PhoneFormatErr},
      {"7 digits starting 13", "Cli", "1381234", "abc123", {}, nullptr},
      {"6 digits", "Cli", "138123", "abc123", {}, &PhoneFormatErr},
      {"12 digits", "Cli", "138123456789", "abc123", {}, &PhoneFormatErr},
      {"bar as the second character",
       "Cli",
       "1|0123456",
       "abc123",
       {},
       nullptr},
      {"trailing newline",
       "Cli",
       "13800138000\n",
       "abc123",
       {},
       &PhoneFormatErr},
      {"user before password", "Cli", "x", "", {}, &PhoneFormatErr},
      {"password of 5 bytes", "Cli", "13800138000", "abc12", {}, &PwdLowLenErr},
      {"password of 6 bytes", "Cli", "13800138000", "abc123", {}, nullptr},
      {"password of 15 bytes",
       "Cli",
       "13800138000",
       "abcdefghijklm12",
       {},
       nullptr},
      {"password of 16 bytes",
       "Cli",
       "13800138000",
       "abcdefghijklmn12",
       {},
       &PwdUpLenErr},
      {"length before characters",
       "Cli",
       "13800138000",
       "aaaa",
       {},
       &PwdLowLenErr},
      {"letters only", "Cli", "13800138000", "abcdef", {}, &PwdCharErr},
      {"digits only", "Cli", "13800138000", "123456", {}, &PwdCharErr},
      // Three bytes per character: "密码1a" is 8 bytes, within the limits.
      {"length in bytes", "Cli", "13800138000", "密码1a", {}, nullptr},
      {"17 bytes of UTF-8",
       "Cli",
       "13800138000",
       "密码密码密a1",
       {},
       &PwdUpLenErr},
      {"port 65534",
       "Nod",
       "13800138000",
       "abc123",
       {"1.2.3.4:65534"},
       nullptr},
      {"port 65535",
       "Nod",
       "13800138000",
       "abc123",
       {"1.2.3.4:65535"},
       &IPortErr,
       "checkAddr.port.ERROR=65535,port=65535"},
      {"port 0",
       "Nod",
       "13800138000",
       "abc123",
       {"1.2.3.4:0"},
       &IPortErr,
       "checkAddr.port.ERROR=0,port=0"},
      {"port not a number",
       "Nod",
       "13800138000",
       "abc123",
       {"1.2.3.4:x"},
       &IPortErr,
       "checkAddr.port.ERROR=x,port=0"},
      {"negative port",
       "Nod",
       "13800138000",
       "abc123",
       {"1.2.3.4:-5"},
       &IPortErr,
       "checkAddr.port.ERROR=-5,port=-5"},
      {"signed port", "Nod", "13800138000", "abc123", {"1.2.3.4:+80"}, nullptr},
      {"host name",
       "Nod",
       "13800138000",
       "abc123",
       {"node.example:80"},
       &IPAddrErr},
      {"no port", "Nod", "13800138000", "abc123", {"1.2.3.4"}, &IPAddrErr},
      {"IPv6 literal",
       "Nod",
       "13800138000",
       "abc123",
       {"[::1]:80"},
       &IPAddrErr},
      {"octet above 255",
       "Nod",
       "13800138000",
       "abc123",
       {"1.2.3.256:80"},
       &IPAddrErr},
      {"second address bad",
       "Nod",
       "13800138000",
       "abc123",
       {"1.2.3.4:80", "1.2.3.4:0"},
       &IPortErr,
       "checkAddr.port.ERROR=0,port=0"},
      {"first failing address decides",
       "Nod",
       "13800138000",
       "abc123",
       {"nohost:1", "1.2.3.4:0"},
       &IPAddrErr},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Drains records left by the previous row, so this row's log check sees only what its own
    // isVaild call wrote.
    TakeLogs();
    auto u = NewUser(c.user, c.passwd, c.mode, c.address);
    const Error got = u->isVaild();
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << got.Message();
    } else {
      EXPECT_TRUE(got == *c.want) << "got: " << got.Message();
    }
    const auto logs = TakeLogs();
    if (c.port_log == nullptr) {
      EXPECT_TRUE(logs.empty());
    } else {
      // ASSERT ends the whole test, not just this row, so any rows after it go unchecked.
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].severity, log::kError);
      EXPECT_EQ(logs[0].text, c.port_log);
    }
  }
}

// There are 23 catalogue values; the inner loop starts at i + 1, so each of the 253 unordered
// pairs is compared once. Equality is by identity, so two values with the same text still differ.
TEST(ErrorCatalogueTest, ValuesAreDistinctAndRecognisedByIdentity) {
  const Error* all[] = {&ReqErr,
                        &NoIPErr,
                        &IPAddrErr,
                        &IPortErr,
                        &PhoneFormatErr,
                        &PwdFormatErr,
                        &PwdLowLenErr,
                        &PwdUpLenErr,
                        &PwdCharErr,
                        &ClientTypeErr,
                        &ParamAnalyzeErr,
                        &UnknowErr,
                        &ReadNetDataErr,
                        &NetDataConvertErr,
                        &LocalDataConvertErr,
                        &LoginErr,
                        &LoginAccountErr,
                        &LoginFailedErr,
                        &ReqLimitErr,
                        &DynServInvalidErr,
                        &SatServInvalidErr,
                        &FreeServInvalidErr,
                        &ReponsDataLimitErr};
  for (size_t i = 0; i < std::size(all); ++i) {
    // Each catalogue value must convert to true, which means it counts as an error.
    EXPECT_TRUE(*all[i]);
    for (size_t j = i + 1; j < std::size(all); ++j) {
      EXPECT_FALSE(*all[i] == *all[j]) << i << " " << j;
    }
  }
  // Same words, different error: callers must not match on text.
  EXPECT_FALSE(Error::New(LoginErr.Message()) == LoginErr);
  EXPECT_EQ(LoginFailedErr.Message(), "登录失败,请检查!");
  EXPECT_EQ(NoIPErr.Message(), "暂无可分配的IP,请等待");
  EXPECT_EQ(ReponsDataLimitErr.Message(),
            "请求响应数据包超过支持上限,请升级服务");
}

// AuthIPS::String puts a tab before every entry, so an empty list gives "". A single entry's own
// String is ip:port with no tab.
TEST(RecordsTest, TextFormsAndNewUser) {
  AuthIPS ips;
  EXPECT_EQ(ips.String(), "");
  ips.push_back({"10.0.0.1", "8080", "u", "a", 0, 0});
  EXPECT_EQ(ips.String(), "\t10.0.0.1:8080");
  ips.push_back({"10.0.0.2", "81", "u", "a", 1, 1});
  EXPECT_EQ(ips.String(), "\t10.0.0.1:8080\t10.0.0.2:81");
  EXPECT_EQ(ips[1].String(), "10.0.0.2:81");

  Spiders spiders;
  spiders.AddSpider("a.example:443");
  spiders.AddSpider("b.example");
  // AddSpider ignores a URL it already holds, compared exactly; "b.example" without a port is a
  // separate entry. New spiders start at zero requests.
  spiders.AddSpider("a.example:443");
  ASSERT_EQ(spiders.size(), 2u);
  EXPECT_EQ(spiders[0].Url, "a.example:443");
  EXPECT_EQ(spiders[0].Reqs, 0);

  // "pw" would fail isVaild's length check, yet NewUser still builds the user, so construction
  // does not validate. The session fields start empty.
  auto u = NewUser("13800138000", "pw", "Nat", {"1.2.3.4:5"});
  EXPECT_EQ(u->User, "13800138000");
  EXPECT_EQ(u->Address, std::vector<std::string>{"1.2.3.4:5"});
  EXPECT_TRUE(u->AuthId.empty() && u->Uid.empty() && u->Cookie.empty());
  EXPECT_TRUE(u->Prior.empty() && u->Wait.empty());
  // An empty Statistics still writes every member, in fixed order, with empty arrays rather than
  // omitted keys.
  EXPECT_EQ(boost::json::serialize(ToJson(u->Stat)),
            R"({"authId":"","service":"","duration":0,"reqs":0,"delay":0,)"
            R"("onIp":[],"offIp":[],"spider":[]})");
}

// The JSON output is compared as text, so member order is part of the contract. An empty address
// list is still written as "ip":[], and the "_" member is always the empty object, last.
TEST(RequestBodyTest, MembersComeInTheOrderTheServerExpects) {
  auto u =
      NewUser("13800138000", "abc123", "Nod", {"1.2.3.4:80", "5.6.7.8:90"});
  EXPECT_EQ(boost::json::serialize(LoginBody(*u)),
            R"({"user":"13800138000","passwd":"abc123","mode":"Nod",)"
            R"("ip":["1.2.3.4:80","5.6.7.8:90"],"_":{}})");
  u->Address.clear();
  EXPECT_EQ(boost::json::serialize(LoginBody(*u)),
            R"({"user":"13800138000","passwd":"abc123","mode":"Nod",)"
            R"("ip":[],"_":{}})");

  Statistics s;
  s.AuthId = "A";
  s.Service = "staticHttp";
  s.Duration = 120;
  // 4294967295 is the largest 32-bit unsigned value and must come out unchanged. The -3 delay
  // shows the delay is written signed.
  s.Reqs = 4294967295u;
  s.Delay = -3;
  s.OnIp.push_back({"1.1.1.1", "80", "u", "a", 1, 1});
  s.Spider.AddSpider("x.example");
  EXPECT_EQ(boost::json::serialize(ToJson(s)),
            R"({"authId":"A","service":"staticHttp","duration":120,)"
            R"("reqs":4294967295,"delay":-3,)"
            R"("onIp":[{"ip":"1.1.1.1","port":"80","uid":"u","authId":"a",)"
            R"("tag":1,"off":1}],"offIp":[],)"
            R"("spider":[{"url":"x.example","reqs":0}]})");

  // Positional order is authId, off list, on list. The serialized key "OnIp" has a capital O,
  // unlike "offIp", and the test pins that spelling.
  UsableIpReport usable{"A", {}, {{"2.2.2.2", "1", "", "", 0, 0}}};
  EXPECT_EQ(boost::json::serialize(ToJson(usable)),
            R"({"authId":"A","offIp":[],"OnIp":[{"ip":"2.2.2.2","port":"1",)"
            R"("uid":"","authId":"","tag":0,"off":0}]})");
  UsageReport usage{"A", 7, 42};
  EXPECT_EQ(boost::json::serialize(ToJson(usage)),
            R"({"authId":"A","reqs":7,"delay":42})");
}

// Member names match in any letter case. Unknown members such as "extra" and "more" are skipped,
// and a null list decodes as empty.
TEST(ReplyDecodingTest, MembersMatchWithoutRegardToCase) {
  Proxys p;
  ASSERT_TRUE(DecodeReply(
      R"({"MSG":"hi","ERRCODE":0,"PayRate":3,"freeRate":2,"LIMITFREE":1,)"
      R"("Width":9,"extra":{"x":[1]},"ProxyList":[{"IP":"1.1.1.1","Port":"80",)"
      R"("UID":"u","AUTHID":"a","Tag":1,"OFF":1,"more":true}],"natlist":null})",
      &p));
  EXPECT_EQ(p.Msg, "hi");
  EXPECT_EQ(p.PayRate, 3);
  EXPECT_EQ(p.FreeRate, 2);
  EXPECT_EQ(p.LimitFree, 1);
  EXPECT_EQ(p.Width, 9);
  ASSERT_EQ(p.ProxyList.size(), 1u);
  EXPECT_EQ(p.ProxyList[0].Ip, "1.1.1.1");
  EXPECT_EQ(p.ProxyList[0].AuthId, "a");
  EXPECT_EQ(p.ProxyList[0].Tag, 1);
  EXPECT_EQ(p.ProxyList[0].Off, 1);
  EXPECT_TRUE(p.NatList.empty());

  // Both spellings of the free rate fill one field; the later one wins.
  ASSERT_TRUE(DecodeReply(R"({"freeRate":1,"FreeRate":2})", &p));
  EXPECT_EQ(p.FreeRate, 2);

  AuthReply a;
  // "AuthID" fills AuthId; case folding applies to AuthReply too.
  ASSERT_TRUE(DecodeReply(R"({"errcode":0,"AuthID":"x","Uid":"y"})", &a));
  EXPECT_EQ(a.AuthId, "x");
  EXPECT_EQ(a.Uid, "y");
  EXPECT_EQ(a.ErrCode, 0);
}

// Refused: an empty body, any top level that is not an object, HTML, a string or fractional
// errCode, a numeric msg, an object where a list belongs, a numeric port, a tag of 256 (too big
// for Tag), a payRate beyond 64 bits, and truncated JSON.
TEST(ReplyDecodingTest, AnythingButTheExpectedObjectIsRefused) {
  const char* bad[] = {
      "",
      "null",
      "[]",
      "\"text\"",
      "7",
      "<html>oops</html>",
      R"({"errCode":"0"})",
      R"({"errCode":1.5})",
      R"({"msg":3})",
      R"({"errCode":0,"proxyList":{"ip":"1"}})",
      R"({"errCode":0,"proxyList":[{"tag":256}]})",
      R"({"errCode":0,"proxyList":[{"port":8080}]})",
      R"({"errCode":0,"payRate":99999999999999999999})",
      R"({"errCode":0)",
  };
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    Proxys p;
    EXPECT_FALSE(DecodeReply(body, &p));
  }
  // Absent members are accepted, and ErrCode then reads 0. Null is accepted for errCode and msg,
  // while "msg":3 above is refused.
  RetCode r;
  EXPECT_TRUE(DecodeReply("{}", &r));
  EXPECT_EQ(r.ErrCode, 0);
  EXPECT_TRUE(DecodeReply(R"({"errCode":null,"msg":null})", &r));
}

}  // namespace
}  // namespace tarvex::algo
