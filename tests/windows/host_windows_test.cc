// The Windows forms of the host layer: the stop notice through the message
// box of "user32.dll", unbuffered standard error, symbolic links, and trusted
// roots from the system certificate store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "utils/host.h"
#include "utils/tls.h"

namespace tarvex::utils {
namespace {

using ::testing::HasSubstr;

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(TempDir()) /
           ("tarvex-host-windows-" + std::to_string(ProcessId()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

// Without a desktop MessageBoxW returns at once with an error: the notice
// must then reach standard error, caption and text, and the call return.
TEST(StopNoticeWindowsTest, BoxThatCannotShowFallsBackToStandardError) {
  if (!UnderWine() || std::getenv("DISPLAY") != nullptr) {
    GTEST_SKIP() << "needs headless Wine: on a desktop the box would wait "
                    "for a click";
  }
  FindMessageBox();
  const Error err = Error::New("帐号或密码不正确");
  ::testing::internal::CaptureStderr();
  StopErrorHandle(err);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("运行错误，服务终止"));
  EXPECT_THAT(out, HasSubstr("帐号或密码不正确"));
}

// The logger relies on the result: a link reported as made must lead to its
// target, and a refused one must leave nothing behind (Wine, and Windows
// outside developer mode, refuse or only pretend).
TEST_F(TempDirTest, SymlinkIsMadeOrReportedAsRefused) {
  std::ofstream(dir_ / "tarvex.log.INFO.1", std::ios::binary) << "newest\n";
  const auto link = dir_ / "tarvex.INFO";
  if (MakeSymlink("tarvex.log.INFO.1", link.string())) {
    EXPECT_EQ(ReadAll(link), "newest\n");
  } else {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  }
}

// Log records go to standard error as they are made; the Windows C runtime
// would hold them back whenever standard error is a file or a pipe.
TEST_F(TempDirTest, StandardErrorReachesAFileAtOnce) {
  const auto path = dir_ / "stderr.txt";
  std::fflush(stderr);
  const int saved = _dup(2);
  std::FILE* file = _wfopen(path.wstring().c_str(), L"wb");
  ASSERT_NE(file, nullptr);
  _dup2(_fileno(file), 2);
  std::fputs("record\n", stderr);
  const std::string seen = ReadAll(path);
  std::fflush(stderr);
  _dup2(saved, 2);
  _close(saved);
  std::fclose(file);
  EXPECT_THAT(seen, HasSubstr("record"));
}

TEST(TrustRootsWindowsTest, SystemStoreFillsTheVerifyStore) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(LoadTrustRoots(ctx));
  const int count =
      sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
  EXPECT_GT(count, 0);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace tarvex::utils
