// The Windows form of the service layer against the service control
// manager (Wine's, in the cross build's test run): the command line a
// service is registered with, its start type, and its removal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <string>
#include <vector>

#include "utils/host.h"
#include "utils/service.h"

namespace tarvex::utils {
namespace {

using ::testing::HasSubstr;

// Each case gets an executable path put in front, is joined by JoinCommandLine, widened, and split
// again by CommandLineToArgvW using the Windows rules. The narrowed pieces must equal the original
// vector, so any quoting that the system reads differently fails here.
TEST(ServiceWindowsTest, WindowsSplitsTheCommandLineBackIntoTheArguments) {
  // The cases cover an empty argument, embedded quotes, doubled backslashes, a backslash before a
  // quote, a tab, a trailing backslash after a space, a path starting with two backslashes, and
  // non-ASCII text that must survive Widen and Narrow.
  const std::vector<std::string> kCases[] = {
      {"service", "run", "-conf", "C:\\tarvex\\tarvex.yaml"},
      {"-conf", "C:\\my files\\a b.yaml", "-log_dir", "C:\\my files\\logs\\"},
      {"", "say \"hi\"", "a\\\\b", "x\\\"y", "tab\there", "\\\\server\\share\\"},
      {"中文 路径\\配置.yaml"},
  };
  for (const auto& args : kCases) {
    std::vector<std::string> line{"C:\\t\\tarvex.exe"};
    line.insert(line.end(), args.begin(), args.end());
    int n = 0;
    LPWSTR* split = CommandLineToArgvW(Widen(JoinCommandLine(line)).c_str(), &n);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> back;
    // n is the count CommandLineToArgvW reported, so an argument lost or split in two shows up as
    // a length mismatch in the comparison below.
    for (int i = 0; i < n; ++i) back.push_back(Narrow(split[i]));
    LocalFree(split);
    EXPECT_EQ(back, line);
  }
}

// The fixture skips every test when this account cannot open the service control manager with the
// right to create services, so such a run skips instead of failing.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SC_HANDLE manager =
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr) {
      GTEST_SKIP() << "the service control manager refuses this account: "
                   << SystemMessage(GetLastError());
    }
    CloseServiceHandle(manager);
  }
  // Uninstalls by name however far the test got. The result is dropped, so a test that has already
  // removed the service does not fail here.
  void TearDown() override { UninstallService(name_); }

  // A name of this run's own, so that no service of the machine is touched.
  const std::string name_ =
      "tarvex-test-" + std::to_string(GetCurrentProcessId());
};

TEST_F(ServiceManagerTest, InstallRegistersAnAutoStartServiceAndUninstallRemovesIt) {
  const std::vector<std::string> args{"service", "run", "-conf",
                                      "C:\\my files\\a.yaml"};
  ASSERT_FALSE(InstallService({name_, "tarvex test", "a test", args}));

  // The expected binary path is this process's own module path followed by args, joined by the
  // same JoinCommandLine.
  wchar_t self[MAX_PATH];
  const DWORD self_len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::vector<std::string> command{Narrow(std::wstring_view(self, self_len))};
  command.insert(command.end(), args.begin(), args.end());

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service =
      OpenServiceW(manager, Widen(name_).c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_NE(service, nullptr) << SystemMessage(GetLastError());
  DWORD needed = 0;
  // This first call passes no buffer and only learns the size needed. It is expected to fail, so
  // its result is not checked.
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<unsigned char> buf(needed);
  // The config structure sits at the start of buf, and its string pointers point into the rest of
  // buf, so buf must outlive every use of config.
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(Narrow(config->lpBinaryPathName), JoinCommandLine(command));
  EXPECT_EQ(Narrow(config->lpDisplayName), "tarvex test");
  CloseServiceHandle(service);

  // A second install under the same name must fail with an "exists already" message instead of
  // replacing the service.
  const Error again = InstallService({name_, "tarvex test", "", args});
  ASSERT_TRUE(again);
  EXPECT_THAT(again.Message(), HasSubstr("exists already"));

  ASSERT_FALSE(UninstallService(name_));
  service = OpenServiceW(manager, Widen(name_).c_str(), SERVICE_QUERY_CONFIG);
  // GetLastError is read at once, before any other call can overwrite the code left by the failed
  // OpenServiceW.
  const DWORD gone = GetLastError();
  EXPECT_EQ(service, nullptr);
  EXPECT_EQ(gone, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  CloseServiceHandle(manager);

  // Removing a name that is already gone must fail and name the service.
  const Error twice = UninstallService(name_);
  ASSERT_TRUE(twice);
  EXPECT_THAT(twice.Message(), HasSubstr("no service named " + name_));
}

// This test process was not started by the service control manager, so RunService must fail
// without calling the run callback, and ReportServiceFailure then returns false.
TEST(ServiceWindowsTest, RunRefusesWithoutTheServiceManager) {
  bool ran = false;
  const Error err = RunService("tarvex-test", [&] { ran = true; }, [] {});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("only the service control manager"));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(ReportServiceFailure());
}

}  // namespace
}  // namespace tarvex::utils
