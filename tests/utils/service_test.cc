// The host's service manager: the command line a service is registered
// with, and the refusal where systemd runs the services.

#include "utils/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::utils {
namespace {

using ::testing::HasSubstr;

TEST(ServiceTest, CommandLineSplitsBackIntoTheSameArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case kCases[] = {
      {{"C:\\t\\tarvex.exe", "service", "run"},
       "C:\\t\\tarvex.exe service run"},
      {{"C:\\Program Files\\t.exe", "-conf", "C:\\my files\\a.yaml"},
       "\"C:\\Program Files\\t.exe\" -conf \"C:\\my files\\a.yaml\""},
      // Backslashes count double only before a quote, and at the end of a
      // quoted argument, where the closing quote follows.
      {{"a\\\\b", "say \"hi\"", "C:\\logs dir\\"},
       "a\\\\b \"say \\\"hi\\\"\" \"C:\\logs dir\\\\\""},
      {{"", "x\\\"y", "tab\there"}, "\"\" \"x\\\\\\\"y\" \"tab\there\""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(JoinCommandLine(c.args), c.line);
  }
}

#ifndef _WIN32
TEST(ServiceTest, SystemdRunsTheServicesHere) {
  const Error errors[] = {
      CheckServiceManager(),
      InstallService({"tarvex", "tarvex proxy", "", {"service", "run"}}),
      UninstallService("tarvex"),
      RunService("tarvex", [] {}, [] {}),
  };
  for (const Error& err : errors) {
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(),
                HasSubstr("\"systemctl enable --now tarvex@NAME\""));
  }
  EXPECT_FALSE(ReportServiceFailure());
}
#endif

}  // namespace
}  // namespace tarvex::utils
