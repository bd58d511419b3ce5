#include "utils/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tarvex::utils {
namespace {

using ::testing::HasSubstr;

TEST(HostTest, IdentityIsReadable) {
  EXPECT_GT(ProcessId(), 0);
  EXPECT_FALSE(HostName().empty());
  EXPECT_FALSE(TempDir().empty());
  EXPECT_TRUE(std::filesystem::is_directory(TempDir()));
}

TEST(HostTest, InterfaceCheckPassesOnThisHost) {
  EXPECT_FALSE(ProbeInterfaces()) << ProbeInterfaces().Message();
}

TEST(HostTest, SyncFileCommitsAnOpenFile) {
  auto path = std::filesystem::path(TempDir()) / "tarvex-host-sync-test";
  std::FILE* f = std::fopen(path.string().c_str(), "w+");
  ASSERT_NE(f, nullptr);
  std::fputs("x", f);
  std::fflush(f);
  EXPECT_TRUE(SyncFile(f));
  std::fclose(f);
  std::filesystem::remove(path);
}

TEST(HostTest, CurrentStackHasFrames) {
  std::string stack = CurrentStack();
  EXPECT_FALSE(stack.empty());
  EXPECT_GE(std::count(stack.begin(), stack.end(), '\n'), 2);
}

// With no message box to show, the stop notice must still reach the user.
TEST(StopNoticeTest, CaptionAndTextReachStandardError) {
  Error err = Error::New("帐号或密码不正确");
  testing::internal::CaptureStderr();
  StopErrorHandle(err);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, HasSubstr("运行错误，服务终止"));
  EXPECT_THAT(out, HasSubstr("帐号或密码不正确"));
}

// A Windows service's stop handler runs the stop's action, reports the
// service stopped and then ends the process: the action runs once, and the
// status is the one asked for.
TEST(OrderlyStopDeathTest, ServiceStopRunsTheActionOnceAndEndsWithItsStatus) {
  EXPECT_EXIT(
      {
        OnOrderlyStop([] { std::fputs("written out\n", stderr); });
        RunOrderlyStop();
        StopOrderly(3);
      },
      ::testing::ExitedWithCode(3), "^written out\r?\n$");
}

}  // namespace
}  // namespace tarvex::utils
