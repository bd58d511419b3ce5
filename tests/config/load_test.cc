// Reading the configuration file and loading it as start-up does: what
// is logged on the way, and what is never logged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"

namespace tarvex::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The configuration line of a file that names no admin URL, from its user on.
std::string Admin(std::string_view rest) {
  // Builds the expected configuration log record: "&{", the default admin URL, one space, then
  // `rest`. With an empty user, `rest` starts with a space, so Admin(" [] 3000 Cli {}}") has two
  // spaces after the URL.
  return "&{" + std::string(DefaultAdminUrl()) + " " + std::string(rest);
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix gives each test its own directory, so runs that overlap never read each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvex_config_test_" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir_);
  }
  // Removes the whole directory with every file that Write put in it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, std::string_view content) {
    const std::filesystem::path path = dir_ / name;
    // The temporary stream is written in binary mode so NUL and high bytes land unchanged, and it
    // closes at the end of the statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigFileTest, ReadsWholeFile) {
  // The explicit length keeps the embedded NUL and the bytes after it, which a C-string
  // constructor would cut off.
  const std::string content("user: 1\n\0\xff tail", 14);
  std::string read;
  // A false Error means success; the read must return every byte, not stop at the NUL.
  EXPECT_FALSE(ReadConfigFile(Write("c.yaml", content), read));
  EXPECT_EQ(read, content);

  // Reading an empty file succeeds and replaces the earlier content with "", rather than leaving
  // it as it was.
  EXPECT_FALSE(ReadConfigFile(Write("empty.yaml", ""), read));
  EXPECT_EQ(read, "");
}

TEST_F(ConfigFileTest, ReadErrorsNameTheStepAndPath) {
  const std::string missing = (dir_ / "missing.yaml").string();
  std::string read = "untouched";
  Error err = ReadConfigFile(missing, read);
  EXPECT_EQ(err.Message(), "open " + missing + ": no such file or directory");
  // On failure the output string keeps its old value.
  EXPECT_EQ(read, "untouched");

  // A directory opens but fails at the read step, so the message names "read" instead of "open".
  err = ReadConfigFile(dir_.string(), read);
  EXPECT_EQ(err.Message(), "read " + dir_.string() + ": is a directory");
}

// Runs `Load` and returns its records as severity letter and message, read
// from standard error (the command line of this test is never parsed, so
// the logger writes there only).
std::vector<std::pair<char, std::string>> LoadRecords(const std::string& path,
                                                      ClientConfig* cfg) {
  ::testing::internal::CaptureStderr();
  *cfg = Load(path);
  const std::string text = ::testing::internal::GetCapturedStderr();
  std::vector<std::pair<char, std::string>> records;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Steps past the newline; a last line without one sets end to the size, so start passes the
    // end and the loop stops.
    start = end + 1;
    // The logger marks records written before the command line is parsed.
    constexpr std::string_view kEarly = "ERROR: logging before flag.Parse: ";
    // rfind at position 0 is a prefix test, so the marker is removed only at the start of a line.
    if (line.rfind(kEarly, 0) == 0) line.erase(0, kEarly.size());
    const size_t body = line.find("] ");
    // Lines without "] ", such as blank lines, are skipped rather than counted as records.
    if (line.empty() || body == std::string::npos) continue;
    // For example, "I... file.cc:9] only for middle proxy" becomes ('I', "only for middle proxy").
    records.emplace_back(line[0], line.substr(body + 2));
  }
  return records;
}

using Records = std::vector<std::pair<char, std::string>>;

TEST_F(ConfigFileTest, LoadWarnsAboutAMissingFileAndGoesOnWithDefaults) {
  const std::string missing = (dir_ / "missing.yaml").string();
  ClientConfig cfg;
  const Records records = LoadRecords(missing, &cfg);
  EXPECT_EQ(records,
            (Records{{'W', "open " + missing + ": no such file or directory"},
                     {'I', "only for middle proxy"},
                     {'I', Admin(" [] 3000 Cli {}}")}}));
  // 3000 is the default proxy port, which is also the port in the logged line.
  EXPECT_EQ(cfg.ProxyPort, 3000u);
}

TEST_F(ConfigFileTest, LoadWithoutPathReadsNothing) {
  ClientConfig cfg;
  EXPECT_EQ(LoadRecords("", &cfg),
            (Records{{'I', "only for middle proxy"},
                     {'I', Admin(" [] 3000 Cli {}}")}}));
}

TEST_F(ConfigFileTest, LoadWarnsAboutADecodingErrorAndKeepsWhatDecoded) {
  const std::string path = Write("bad.yaml",
                                 "user: 13800138000\npwd: s3cr3t-pw\n"
                                 "proxyPort: abc\nmode: Nat\n");
  ClientConfig cfg;
  const Records records = LoadRecords(path, &cfg);
  // Decoding stops short at proxyPort, yet user and mode (Nat) still appear, and the port stays at
  // its default of 3000.
  EXPECT_EQ(records,
            (Records{{'W',
                      "yaml: line 3, column 12: cannot unmarshal !!str `abc` "
                      "into uint64"},
                     {'I', "only for middle proxy"},
                     {'I', Admin("13800138000 [] 3000 Nat {}}")}}));
  // The password was decoded even though the logged line leaves it out.
  EXPECT_EQ(cfg.Pwd, "s3cr3t-pw");
}

TEST_F(ConfigFileTest, LoadNormalisesServersAndNeverLogsThePassword) {
  const std::string path = Write("good.yaml",
                                 "admin: http://a.example/\n"
                                 "user: 13800138000\n"
                                 "pwd: s3cr3t-pw\n"
                                 "serverIps:\n"
                                 "  - inf: eth0\n"
                                 "    externalAddress: 203.0.113.5\n"
                                 "    interAddress: 10.0.0.5:9000\n"
                                 "proxyPort: 8888\n"
                                 "mode: Nod\n"
                                 "options: {duration: 0}\n");
  ClientConfig cfg;
  const Records records = LoadRecords(path, &cfg);
  EXPECT_EQ(records, (Records{{'I',
                               "&{http://a.example/ 13800138000 [{eth0 "
                               "203.0.113.5:8888 10.0.0.5:9000}] 8888 Nod "
                               "{0}}"}}));
  for (const auto& [severity, message] : records) {
    EXPECT_THAT(message, Not(HasSubstr("s3cr3t-pw")));
  }
  ASSERT_EQ(cfg.ServerIps.size(), 1u);
  EXPECT_EQ(cfg.ServerIps[0].Eadd, "203.0.113.5:8888");
}

}  // namespace
}  // namespace tarvex::config
