#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/log_capture.h"
#include "proxy/token.h"

namespace tarvex::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TakeLogTexts;
using namespace std::string_literals;

constexpr std::string_view kKey = "0123456789abcdef";
constexpr std::string_view kOtherKey = "fedcba9876543210";
constexpr std::string_view kUser = "13800138000";
constexpr int64_t kT0 = 1700000000;

SecondsClock FixedClock(int64_t now) {
  return [now] { return now; };
}

SecurityCodec CodecAt(int64_t now, std::string_view key = kKey) {
  return SecurityCodec(std::string(key), std::string(kUser), FixedClock(now));
}

http::fields WithToken(std::string_view token) {
  http::fields f;
  f.insert(kSecurityHeader, token);
  return f;
}

// Encrypts whole blocks as a peer would, padding left to the caller, and
// base64-encodes them with OpenSSL's own encoder: crafted tokens do not
// depend on the code under test.
std::string RawToken(std::string_view blocks, std::string_view key = kKey) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, k);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(blocks.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(ctx, o, &n,
                    reinterpret_cast<const unsigned char*>(blocks.data()),
                    static_cast<int>(blocks.size()));
  EVP_EncryptFinal_ex(ctx, o + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  std::string b64(4 * ((out.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  o, static_cast<int>(out.size()));
  b64.resize(static_cast<size_t>(len));
  return b64;
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override { TakeLogTexts(); }
};

// Vectors from `openssl enc -aes-128-cbc -nopad` with the key as K and IV.
TEST_F(TokenTest, MatchesIndependentCipherVectors) {
  // 22 bytes of plaintext, padded with ten 0x0a bytes.
  EXPECT_EQ(CodecAt(kT0).securityEncode(),
            "gX6p+DsK1AXtbRykzMparkk3rFTwf3Yu5eYCdl/fJwA=");
  EXPECT_EQ(CodecAt(kT0).securityDecode(
                "gX6p+DsK1AXtbRykzMparkk3rFTwf3Yu5eYCdl/fJwA="),
            "13800138000/1700000000");

  // Exactly 16 bytes: a whole block of 0x10 is added, 32 bytes go out.
  SecurityCodec sixteen(std::string(kKey), "12345", FixedClock(7890123456));
  EXPECT_EQ(sixteen.securityEncode(),
            "n3EFKbVi+gQlVYUZO9s/fv58bvZJhzgAPKTDc5p3eD4=");
  EXPECT_EQ(
      sixteen.securityDecode("n3EFKbVi+gQlVYUZO9s/fv58bvZJhzgAPKTDc5p3eD4="),
      "12345/7890123456");
  EXPECT_THAT(TakeLogTexts(), ::testing::IsEmpty());
}

TEST_F(TokenTest, AcceptsWithinThreeHundredSecondsEitherSide) {
  const std::string token = CodecAt(kT0).securityEncode();
  struct Case {
    int64_t node_offset;
    bool ok;
  };
  constexpr Case kCases[] = {
      {-301, false}, {-300, true}, {0, true}, {300, true}, {301, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.node_offset);
    EXPECT_EQ(CodecAt(kT0 + c.node_offset).securityFilter(WithToken(token)),
              c.ok);
    if (c.ok) {
      EXPECT_THAT(TakeLogTexts(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(TakeLogTexts(), ElementsAre("securityTimeOut false"));
    }
  }
}

TEST_F(TokenTest, KeptTokensFollowTheClock) {
  int64_t now = kT0;
  const SecondsClock clock = [&now] { return now; };
  const SecurityCodec client(std::string(kKey), std::string(kUser), clock);
  const SecurityCodec node(std::string(kKey), std::string(kUser), clock);
  const std::string first = client.securityEncode();
  EXPECT_EQ(client.securityEncode(), first);
  EXPECT_TRUE(node.securityFilter(WithToken(first)));
  now += 1;
  const std::string second = client.securityEncode();
  EXPECT_NE(second, first);
  EXPECT_EQ(node.securityDecode(second),
            std::string(kUser) + "/" + std::to_string(kT0 + 1));
  EXPECT_EQ(node.securityDecode(first),
            std::string(kUser) + "/" + std::to_string(kT0));
  // The token decoded last is still held to the window of the clock.
  now += 300;
  EXPECT_FALSE(node.securityFilter(WithToken(first)));
  EXPECT_THAT(TakeLogTexts(), ElementsAre("securityTimeOut false"));
}

TEST_F(TokenTest, AcceptanceTestOnPlaintexts) {
  struct Case {
    const char* plaintext;
    bool ok;
    const char* logged;  // the parse error, if one is logged
  };
  const Case kCases[] = {
      {"13800138000/1700000000", true, nullptr},
      {"13800138000/+1700000000", true, nullptr},
      {"abc defghi\x01/1700000000", true, nullptr},  // any 11 bytes
      {"13800138000/1700000000/1", false, nullptr},
      {"138001380001700000000", false, nullptr},
      {"", false, nullptr},
      {"1380013800/1700000000", false, nullptr},
      {"138001380000/1700000000", false, nullptr},
      {"13800138000/17000x0000", false,
       "parsing \"17000x0000\": invalid syntax"},
      {"13800138000/", false, "parsing \"\": invalid syntax"},
      {"13800138000/+-1700000000", false,
       "parsing \"+-1700000000\": invalid syntax"},
      {"13800138000/99999999999999999999", false,
       "parsing \"99999999999999999999\": value out of range"},
      // Far from the clock either way, without overflowing the difference.
      {"13800138000/-9223372036854775808", false, nullptr},
      {"13800138000/9223372036854775807", false, nullptr},
      // Bytes off the wire reach the log escaped, never raw.
      {"13800138000/17\n00", false, "parsing \"17\\x0a00\": invalid syntax"},
  };
  const SecurityCodec codec = CodecAt(kT0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plaintext);
    EXPECT_EQ(codec.securityOk(c.plaintext), c.ok);
    if (c.logged != nullptr) {
      EXPECT_THAT(TakeLogTexts(), ElementsAre(c.logged));
    } else {
      EXPECT_THAT(TakeLogTexts(), ::testing::IsEmpty());
    }
  }
}

TEST_F(TokenTest, FilterRefusesMissingEmptyAndMalformedHeaders) {
  const SecurityCodec codec = CodecAt(kT0);

  EXPECT_FALSE(codec.securityFilter(http::fields()));
  EXPECT_THAT(TakeLogTexts(), ElementsAre("securityTimeOut false"));

  EXPECT_FALSE(codec.securityFilter(WithToken("")));
  EXPECT_THAT(TakeLogTexts(), ElementsAre("securityTimeOut false"));

  EXPECT_FALSE(codec.securityFilter(WithToken("not base64!")));
  EXPECT_THAT(TakeLogTexts(),
              ElementsAre(HasSubstr("base64 decode fail : illegal base64"),
                          "securityTimeOut false"));

  // A parse error comes before the verdict.
  EXPECT_FALSE(codec.securityFilter(WithToken(RawToken(
      "13800138000/17x0000000\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a"))));
  EXPECT_THAT(TakeLogTexts(),
              ElementsAre("parsing \"17x0000000\": invalid syntax",
                          "securityTimeOut false"));
}

TEST_F(TokenTest, FilterMatchesHeaderNameWithoutCaseAndLeavesIt) {
  http::fields f;
  f.insert("Security_auth", CodecAt(kT0).securityEncode());
  EXPECT_TRUE(CodecAt(kT0 + 10).securityFilter(f));
  EXPECT_EQ(f.count(kSecurityHeader), 1u);
}

TEST_F(TokenTest, RejectsMalformedBase64) {
  const std::string good = CodecAt(kT0).securityEncode();
  std::string non_canonical = good;
  non_canonical[non_canonical.size() - 2] = 'B';  // unused bits set
  const std::string kCases[] = {
      "abc",   // not whole quanta
      "ab*d",  // outside the alphabet
      "ab=d",  // padding inside the text
      "=abc",  //
      good.substr(0, 40) + "\n" + good.substr(40),
      good.substr(0, 43),  // padding missing
      non_canonical,
      "-_-_",  // URL-safe alphabet is not the standard one
  };
  const SecurityCodec codec = CodecAt(kT0);
  for (const std::string& input : kCases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(codec.securityDecode(input), "");
    EXPECT_THAT(TakeLogTexts(),
                ElementsAre(HasSubstr("base64 decode fail : illegal base64")));
  }
}

TEST_F(TokenTest, RejectsBadCipherTextAndPaddingWithoutCrashing) {
  const std::string filler(15, 'x');
  const std::string kCases[] = {
      // Base64 text of 15 bytes: not a whole block.
      "eHh4eHh4eHh4eHh4eHh4",
      // Blocks whose last decrypted byte is larger than the text.
      RawToken(filler + "\x11"),
      RawToken(filler + "\xff"),
      RawToken(filler + filler + "\x21"),
      // A last byte of 0 and pad bytes that disagree with it.
      RawToken(filler + "\x00"s),
      RawToken(std::string(14, 'x') + "\x01\x02"),
      RawToken(
          "13800138000/1700000000\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0b\x0a"),
  };
  const SecurityCodec codec = CodecAt(kT0);
  for (const std::string& token : kCases) {
    SCOPED_TRACE(token);
    EXPECT_EQ(codec.securityDecode(token), "");
    EXPECT_FALSE(codec.securityFilter(WithToken(token)));
    EXPECT_THAT(TakeLogTexts(), ElementsAre("securityTimeOut false"));
  }
}

TEST_F(TokenTest, AnotherKeyYieldsATokenThatFails) {
  const std::string token = CodecAt(kT0).securityEncode();
  const SecurityCodec other = CodecAt(kT0, kOtherKey);
  EXPECT_FALSE(other.securityOk(other.securityDecode(token)));
  TakeLogTexts();
  EXPECT_FALSE(other.securityFilter(WithToken(token)));
  EXPECT_THAT(TakeLogTexts(), ::testing::Contains("securityTimeOut false"));
}

TEST_F(TokenTest, KeyOfWrongLengthFailsEveryOperationAndIsNotLogged) {
  const SecurityCodec codec("short-key", std::string(kUser), FixedClock(kT0));
  EXPECT_EQ(codec.securityEncode(), "");
  EXPECT_THAT(TakeLogTexts(),
              ElementsAre("securityEncode fail : invalid key size 9"));

  EXPECT_EQ(codec.securityDecode(CodecAt(kT0).securityEncode()), "");
  EXPECT_THAT(TakeLogTexts(),
              ElementsAre("securityDecode fail : invalid key size 9"));
}

TEST(PaddingTest, PadsToWholeBlocksAndStripsOnlyWellFormedPadding) {
  struct Case {
    size_t length;
    size_t padded;
  };
  constexpr Case kCases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {22, 32}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'a');
    const std::string padded = PKCS5Padding(text, 16);
    ASSERT_EQ(padded.size(), c.padded);
    const auto pad = static_cast<char>(c.padded - c.length);
    EXPECT_EQ(padded.substr(c.length), std::string(c.padded - c.length, pad));
    EXPECT_EQ(PKCS5UnPadding(padded), text);
  }
  EXPECT_EQ(PKCS5UnPadding(""), "");
  EXPECT_EQ(PKCS5UnPadding("ab\x03"), "");  // pad value beyond the text
}

TEST(SecurityKeyTest, EnvironmentOverridesConfigurationAndLengthIsChecked) {
  struct Case {
    const char* configured;
    std::optional<std::string_view> env;
    const char* key;
    const Error* err;
  };
  const Case kCases[] = {
      {"0123456789abcdef", std::nullopt, "0123456789abcdef", nullptr},
      {"", "fedcba9876543210", "fedcba9876543210", nullptr},
      {"0123456789abcdef", "fedcba9876543210", "fedcba9876543210", nullptr},
      {"0123456789abcdef", "", "0123456789abcdef", nullptr},
      {"", std::nullopt, "", &SecurityKeyMissingErr},
      {"", "", "", &SecurityKeyMissingErr},
      {"0123456789abcde", std::nullopt, "", &SecurityKeyLengthErr},
      {"0123456789abcdefg", std::nullopt, "", &SecurityKeyLengthErr},
      // A bad environment value is refused, not replaced by the file's.
      {"0123456789abcdef", "too-short", "", &SecurityKeyLengthErr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.configured);
    const ResolvedKey got = ResolveSecurityKey(c.configured, c.env);
    EXPECT_EQ(got.key, c.key);
    EXPECT_TRUE(got.err == (c.err ? *c.err : Error()));
    if (got.err) {
      EXPECT_THAT(got.err.Message(), ::testing::Not(HasSubstr("0123456789")));
      EXPECT_THAT(got.err.Message(), ::testing::Not(HasSubstr("too-short")));
    }
  }
}

}  // namespace
}  // namespace tarvex::proxy
