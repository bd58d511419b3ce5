// Log files: names, links and header lines, the choice of directory,
// retention, rotation, flushing and the flush task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "log/log_fixture.h"
#include "log/logger.h"
#include "utils/host.h"

namespace tarvex::log::testing {
namespace {

using internal::Form;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture for tests that each build a logger through MakeLogger, write records with Logln and then
// inspect the files left in a temporary directory by name, link and content.
class LogFileTest : public LogFixture {
 protected:
  // Makes an empty file in `dir` (a stand-in for an earlier log file).
  static void Touch(const fs::path& dir, const std::string& name) {
    // The file gets one short line, so it exists as a regular file with content. Only its name
    // matters to retention and to the log_dir checks.
    std::ofstream(dir / name) << "old\n";
  }
};

TEST_F(LogFileTest, FirstErrorMakesThreeFilesNamedAfterTheHost) {
  struct Case {
    const char* program;
    const char* host;
    const char* user;
    const char* prefix;
  };
  // The host keeps only its first dot-separated label, a backslash in the user becomes an
  // underscore, and an empty host or user becomes unknownhost or unknownuser. The program path is
  // cut to its last component.
  const Case kCases[] = {
      {"/usr/local/bin/tarvex", "box.example.com", "CORP\\alice",
       "tarvex.box.CORP_alice.log."},
      {"tarvex", "box", "alice", "tarvex.box.alice.log."},
      {"tarvex", "", "", "tarvex.unknownhost.unknownuser.log."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.prefix);
    TempDir dir;
    MakeLogger([&](Environment& env) {
      env.program = c.program;
      env.host = c.host;
      env.user = c.user;
      env.temp_dir = dir.str();
    });
    // An ERROR record opens the ERROR, WARNING and INFO files at once. The later WARNING record
    // therefore makes no new file, and no FATAL file or link ever appears.
    Logln(kError, "first");
    Logln(kWarning, "second");
    const std::string p = c.prefix;
    // The stamp follows the fixture's clock to the second, then the trailing field. The rotation
    // test below shows the time part moving with now_.
    const std::string stamp = ".20240305-070809.42";
    EXPECT_THAT(FileNames(dir.path()),
                ElementsAre(p + "ERROR" + stamp, p + "INFO" + stamp,
                            p + "WARNING" + stamp));
    EXPECT_FALSE(fs::exists(dir.path() / "tarvex.FATAL"));
    // On a host without links only the names are checked. The skip comes after the loop so that
    // every case is still checked by name.
    if (!HostMakesLinks()) continue;
    for (const char* tag : {"ERROR", "WARNING", "INFO"}) {
      // Each tarvex.SEVERITY link names the file of its severity within the same directory.
      EXPECT_EQ(LinkTarget(dir.path() / ("tarvex." + std::string(tag))),
                p + tag + stamp);
    }
  }
  if (!HostMakesLinks()) GTEST_SKIP() << kNoLinks;
}

TEST_F(LogFileTest, FileStartsWithFourHeaderLines) {
  MakeLogger([](Environment& env) { env.host = "node7.example.net"; });
  // The fields are year, month, day, hour, minute, second and microsecond. The header shows the
  // time to the second, while the record shows 777 microseconds as .000777.
  now_ = {2024, 11, 2, 21, 4, 5, 777};
  Logln(kInfo, "hello");
  logger_->lockAndFlushAll();
  const std::string text = LinkedFile("INFO");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Four header lines plus the one record. A fifth header line or a missing record both fail here.
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_EQ(lines[0], "Log file created at: 2024/11/02 21:04:05");
  // Only the first label of the host name appears.
  EXPECT_EQ(lines[1], "Running on machine: node7");
#if defined(__GNUC__) && !defined(__clang__)
  EXPECT_THAT(lines[2], StartsWith("Binary: Built with gcc "));
#endif
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_THAT(lines[2], ::testing::EndsWith(" for linux/amd64"));
#endif
  EXPECT_EQ(lines[3],
            "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] "
            "msg");
  // The record line has a severity letter, month and day, time, a right-aligned thread id,
  // file:line and the message, as the format line describes.
  EXPECT_EQ(lines[4], "I1102 21:04:05.000777      42 server.cc:10] hello");
}

TEST_F(LogFileTest, LogDirIsPreferredAndFallsBackToTheTempDir) {
  struct Case {
    const char* name;
    enum { kUnset, kWritable, kMissing, kPlainFile } log_dir;
    bool lands_in_log_dir;
  };
  const Case kCases[] = {
      {"unset", Case::kUnset, false},
      {"writable", Case::kWritable, true},
      {"missing", Case::kMissing, false},
      {"not a directory", Case::kPlainFile, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    TempDir other;
    // Each case gets a fresh logger whose temp_dir is `temp`. `other` is either the log_dir itself
    // or the place a bad log_dir is made under.
    MakeLogger([&](Environment& env) { env.temp_dir = temp.str(); });
    fs::path log_dir;
    switch (c.log_dir) {
      case Case::kUnset:
        break;
      case Case::kWritable:
        log_dir = other.path();
        break;
      case Case::kMissing:
        log_dir = other.path() / "missing";
        break;
      case Case::kPlainFile:
        Touch(other.path(), "plain");
        log_dir = other.path() / "plain";
        break;
    }
    // In the unset case the option is never set, so the logger's own default applies.
    if (!log_dir.empty()) SetOption("log_dir", log_dir.string());
    Logln(kInfo, "where");
    logger_->lockAndFlushAll();
    const fs::path want = c.lands_in_log_dir ? other.path() : temp.path();
    // Only a writable log_dir is used. A missing path or a plain file falls back to the temp dir,
    // and the empty Stderr check shows the fallback is silent.
    EXPECT_THAT(LinkedFile("INFO", want), HasSubstr("] where\n"));
    EXPECT_EQ(Stderr(), "");
  }
}

// The cases expect at most one old file of the new file's severity to be removed per new file. The
// oldest goes only when the count, the new file included, exceeds the kept count of 2. So two
// files keep both, while three or six files lose just one.
TEST_F(LogFileTest, RetentionKeepsTwoOlderFilesPerSeverity) {
  const std::string p = "tarvex.box.alice.log.";
  // The name of the file the single INFO record creates in each case.
  const std::string fresh = p + "INFO.20240305-070809.42";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::vector<std::string> want_files;  // regular files afterwards
  };
  // Files sort by name, so the date-time part orders them oldest first.
  const Case kCases[] = {
      {"one earlier file: nothing goes",
       {p + "INFO.20240101-000000.7"},
       {},
       {p + "INFO.20240101-000000.7", fresh}},
      {"two earlier files: the oldest of three goes",
       {p + "INFO.20240102-000000.7", p + "INFO.20240101-000000.9"},
       {},
       {p + "INFO.20240102-000000.7", fresh}},
      {"five earlier files: one goes, five stay",
       {p + "INFO.20240101-000000.1", p + "INFO.20240101-000001.1",
        p + "INFO.20240102-000000.1", p + "INFO.20240103-000000.1",
        p + "INFO.20240104-000000.1"},
       {},
       {p + "INFO.20240101-000001.1", p + "INFO.20240102-000000.1",
        p + "INFO.20240103-000000.1", p + "INFO.20240104-000000.1", fresh}},
      {"other severities do not count",
       {p + "INFO.20240101-000000.1", p + "WARNING.20200101-000000.1",
        p + "WARNING.20200102-000000.1", p + "ERROR.20200101-000000.1"},
       {},
       {p + "ERROR.20200101-000000.1", p + "INFO.20240101-000000.1", fresh,
        p + "WARNING.20200101-000000.1", p + "WARNING.20200102-000000.1"}},
      {"a directory with the marker is neither counted nor deleted",
       {p + "INFO.20240101-000000.1"},
       {p + "INFO.19990101-000000.1"},
       {p + "INFO.20240101-000000.1", fresh}},
      {"within one second the process ids decide as text",
       {p + "INFO.20240101-000000.100", p + "INFO.20240101-000000.99"},
       {},
       {p + "INFO.20240101-000000.99", fresh}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& f : c.files) Touch(dir.path(), f);
    // A directory whose name matches the pattern must be skipped when counting and when deleting.
    for (const std::string& d : c.dirs) fs::create_directory(dir.path() / d);
    MakeLogger([&](Environment& env) { env.temp_dir = dir.str(); });
    Logln(kInfo, "new");
    std::vector<std::string> want = c.want_files;
    // FileNames is compared in sorted order, so the expectation is sorted too.
    std::sort(want.begin(), want.end());
    EXPECT_THAT(FileNames(dir.path()), ElementsAreArray(want));
    for (const std::string& d : c.dirs) {
      EXPECT_TRUE(fs::is_directory(dir.path() / d));
    }
  }
}

// An operator with a small disk, or one who keeps more history, sets both
// limits on the command line; nonsense is refused and changes nothing.
TEST_F(LogFileTest, SizeLimitAndFilesKeptComeFromTheOptions) {
  const std::string p = "tarvex.box.alice.log.";
  TempDir dir;
  Touch(dir.path(), p + "INFO.20240101-000000.7");
  Touch(dir.path(), p + "INFO.20240102-000000.7");
  Logger& logger =
      MakeLogger([&](Environment& env) { env.temp_dir = dir.str(); });
  utils::FlagValue* kept = logger.Option("log_files_kept");
  utils::FlagValue* size = logger.Option("log_max_size");
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(size, nullptr);
  // Before any change the options read 2 files kept and a size of 64.
  EXPECT_EQ(kept->String(), "2");
  EXPECT_EQ(size->String(), "64");
  // Set returns true for a refused value. Zero, negatives, text, empty input and fractions are all
  // refused, and the value keeps its old text.
  for (const char* bad : {"0", "-1", "x", "", "2.5"}) {
    EXPECT_TRUE(kept->Set(bad)) << bad;
    EXPECT_TRUE(size->Set(bad)) << bad;
  }
  EXPECT_EQ(kept->String(), "2");
  // false means accepted. With kept raised to 3, the new file brings the count to three, which is
  // not above the limit.
  ASSERT_FALSE(kept->Set("3"));
  ASSERT_FALSE(size->Set("1"));
  EXPECT_EQ(size->String(), "1");
  Logln(kInfo, "new");
  // Three files of the severity: none goes yet (with two kept, one would).
  EXPECT_EQ(FileNames(dir.path()).size(), 3u);
}

TEST_F(LogFileTest, RotationBeforeAWriteWouldReachTheLimit) {
  // Measures one file's header and one record, then sets the limit so that
  // a second record lands exactly on it (rotates) or one byte short of it.
  MakeLogger();
  Logln(kInfo, "record-a");
  logger_->lockAndFlushAll();
  const std::string probe = LinkedFile("INFO");
  // Everything from the first record's "I0305" to the end is the record. The rest is the header,
  // which contains no such text.
  const size_t record = probe.size() - probe.find("I0305");
  const size_t header = probe.size() - record;

  struct Case {
    uint64_t max_size;
    bool rotates;
  };
  const Case kCases[] = {
      {header + 2 * record, true},
      {header + 2 * record + 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.max_size);
    TempDir dir;
    // The first file is stamped :09 and the second record is written at :30, so a rotated file
    // gets a distinct name.
    now_.second = 9;
    MakeLogger([&](Environment& env) {
      env.temp_dir = dir.str();
      env.max_size = c.max_size;
    });
    Logln(kInfo, "record-a");
    now_.second = 30;
    Logln(kInfo, "record-b");
    logger_->lockAndFlushAll();
    const std::vector<std::string> names = FileNames(dir.path());
    if (c.rotates) {
      ASSERT_EQ(names.size(), 2u);
      EXPECT_EQ(names[0], "tarvex.box.alice.log.INFO.20240305-070809.42");
      EXPECT_EQ(names[1], "tarvex.box.alice.log.INFO.20240305-070830.42");
      const std::string old_file = ReadFile(dir.path() / names[0]);
      // The old file holds exactly its header and one record. The record that would have reached
      // the limit went wholly to the new file.
      EXPECT_EQ(old_file.size(), header + record);
      EXPECT_THAT(old_file, HasSubstr("] record-a\n"));
      const std::string new_file = LinkedFile("INFO", dir.path());
      EXPECT_THAT(new_file, StartsWith("Log file created at: 2024/03/05 "
                                       "07:08:30\n"));
      EXPECT_THAT(new_file, HasSubstr("] record-b\n"));
      EXPECT_EQ(new_file.find("record-a"), std::string::npos);
    } else {
      ASSERT_EQ(names.size(), 1u);
      EXPECT_EQ(ReadFile(dir.path() / names[0]).size(), header + 2 * record);
    }
  }
}

TEST_F(LogFileTest, RotationWithinOneSecondKeepsTheFileItReplaces) {
  // Two records of over 100 bytes plus a header reach 400 bytes, so the second record rotates. The
  // clock stays at one second throughout.
  MakeLogger([](Environment& env) { env.max_size = 400; });
  const std::string base = "tarvex.box.alice.log.INFO.20240305-070809.42";
  Logln(kInfo, std::string(100, 'x'), "one");
  Logln(kInfo, std::string(100, 'x'), "two");
  logger_->lockAndFlushAll();
  // When the rotated name equals the current file's name, a serial .1 is added instead of reusing
  // the name.
  EXPECT_THAT(FileNames(tmp_.path()), ElementsAre(base, base + ".1"));
  EXPECT_THAT(ReadFile(tmp_.path() / base), HasSubstr(" one\n"));
  EXPECT_THAT(LinkedFile("INFO"), HasSubstr(" two\n"));

  // The serial sorts after the name it extends, so retention still takes
  // the first file of the second as the oldest.
  Logln(kInfo, std::string(100, 'x'), "three");
  logger_->lockAndFlushAll();
  // The third file takes .2. With three files over a limit of 2, the unsuffixed base sorts first
  // and is removed.
  EXPECT_THAT(FileNames(tmp_.path()), ElementsAre(base + ".1", base + ".2"));
  EXPECT_THAT(ReadFile(tmp_.path() / (base + ".1")), HasSubstr(" two\n"));
  EXPECT_THAT(LinkedFile("INFO"), HasSubstr(" three\n"));
}

TEST_F(LogFileTest, FlushWritesOutOnlyWhatIsPending) {
  MakeLogger();
  Logln(kInfo, "buffered");
  // The header lines went straight to the file; the record waits.
  EXPECT_EQ(LinkedFile("INFO").find("buffered"), std::string::npos);

  logger_->lockAndFlushAll();
  EXPECT_THAT(LinkedFile("INFO"), HasSubstr("] buffered\n"));
  // syncs_ counts file syncs. Only the INFO file exists, so one flush means one sync.
  EXPECT_EQ(syncs_, 1);

  EXPECT_FALSE(logger_->unflushed());
  logger_->lockAndFlushAll();
  // A flush with nothing unflushed syncs no file.
  EXPECT_EQ(syncs_, 1) << "nothing new: no file is synced again";

  Logln(kError, "three files");
  EXPECT_TRUE(logger_->unflushed()) << "a flush now has work";
  logger_->lockAndFlushAll();
  // The ERROR record goes to the ERROR, WARNING and INFO files, and each of the three is synced
  // once.
  EXPECT_EQ(syncs_, 4);
  logger_->lockAndFlushAll();
  EXPECT_EQ(syncs_, 4);
}

TEST_F(LogFileTest, FlushWithLogToStderrTouchesNothing) {
  MakeLogger();
  SetOption("logtostderr", "true");
  Logln(kError, "only here");
  logger_->lockAndFlushAll();
  // With logtostderr set no file is opened at all, so nothing exists to sync and the directory
  // stays empty.
  EXPECT_EQ(syncs_, 0);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(LogFileTest, RecordsLargerThanTheBufferKeepTheirOrder) {
  MakeLogger();
  // `big` cannot fit in the buffer at all, and `fill` is 500 bytes short of a full buffer.
  const std::string big(bufferSize + 1000, 'b');
  const std::string fill(bufferSize - 500, 'f');
  Logln(kInfo, "small-1");
  Logln(kInfo, big);
  Logln(kInfo, fill);
  Logln(kInfo, "small-2");
  // Both large records overflowed the buffer, so everything before
  // "small-2" has reached the file without a flush.
  const std::string before_flush = LinkedFile("INFO");
  EXPECT_THAT(before_flush, HasSubstr("] small-1\n"));
  // "small-2" fits and waits in the buffer until the explicit flush.
  EXPECT_EQ(before_flush.find("small-2"), std::string::npos);

  logger_->lockAndFlushAll();
  const std::string text = LinkedFile("INFO");
  const size_t a = text.find("] small-1\n");
  const size_t b = text.find("] " + big + "\n");
  const size_t f = text.find("] " + fill + "\n");
  const size_t c = text.find("] small-2\n");
  ASSERT_NE(c, std::string::npos);
  // Records written straight through because of their size must not jump ahead of records buffered
  // before them.
  EXPECT_LT(a, b);
  EXPECT_LT(b, f);
  EXPECT_LT(f, c);
}

TEST_F(LogFileTest, FlushTaskWritesBufferedRecordsOnEachTick) {
  MakeLogger();
  auto ticker = std::make_unique<ManualTicker>();
  ManualTicker* tick = ticker.get();
  // The logger takes ownership of the ticker. The raw pointer stays valid while the logger lives,
  // which lets the test drive ticks by hand.
  logger_->StartFlushDaemon(std::move(ticker));

  Logln(kWarning, "waiting");
  EXPECT_EQ(LinkedFile("WARNING").find("waiting"), std::string::npos);
  tick->Tick();
  EXPECT_THAT(LinkedFile("WARNING"), HasSubstr("] waiting\n"));
  // A WARNING record also lands in the INFO file, so one tick flushes and syncs two files.
  EXPECT_THAT(LinkedFile("INFO"), HasSubstr("] waiting\n"));
  EXPECT_EQ(syncs_, 2);

  tick->Tick();
  // A tick with nothing pending syncs nothing.
  EXPECT_EQ(syncs_, 2);
  // Destroying the logger stops the task.
  logger_.reset();
}

// Opens log files as the host does, except while `short_` is set: then each
// open fails as it does once the process has run out of descriptors.
class LogShortageTest : public LogFixture {
 protected:
  // Every open goes through this lambda, so opens_ counts attempts and short_ decides whether the
  // real opener is reached.
  void MakeShortLogger(uint64_t max_size = MaxSize) {
    MakeLogger([this, max_size](Environment& env) {
      env.max_size = max_size;
      env.open_file = [this](const std::string& path) {
        ++opens_;
        // The failing open reports EMFILE with no file, as the host reports running out of
        // descriptors.
        if (short_) return utils::OpenedFile{nullptr, EMFILE, true};
        return utils::OpenNewFile(path);
      };
    });
  }

  // What standard error says when the file at `name` could not be made.
  std::string Notice(const std::string& name) {
    // The message text comes from the generic error category for EMFILE, so it matches the
    // platform's wording for that error.
    return "log: cannot create log: open " + (tmp_.path() / name).string() +
           ": " + std::generic_category().message(EMFILE) +
           "; records go to standard error until the log file can be made\n";
  }

  bool short_ = false;
  int opens_ = 0;
};

TEST_F(LogShortageTest, RecordsGoToStderrUntilAFileCanBeMadeAgain) {
  MakeShortLogger();
  short_ = true;
  Logln(kInfo, "info-1");
  Logln(kError, "error-1");
  now_.microsecond = 500000;
  Logln(kInfo, "info-2");
  // After one failed open, no new attempt is made until the clock reaches the next whole second,
  // however many records arrive.
  EXPECT_EQ(opens_, 1) << "one try within the second";
  short_ = false;
  now_.microsecond = 999999;
  Logln(kInfo, "info-3");
  EXPECT_EQ(opens_, 1) << "descriptors are free, but the second is not over";
  // Nothing was created, so all four records and one notice went to standard error.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
  // Each record once: the ERROR one only because of the threshold.
  EXPECT_EQ(Stderr(),
            Notice("tarvex.box.alice.log.INFO.20240305-070809.42") +
                "I0305 07:08:09.000000      42 server.cc:10] info-1\n"
                "E0305 07:08:09.000000      42 server.cc:10] error-1\n"
                "I0305 07:08:09.500000      42 server.cc:10] info-2\n"
                "I0305 07:08:09.999999      42 server.cc:10] info-3\n");

  ClearStderr();
  now_.second = 10;
  now_.microsecond = 0;
  // At second 10 a new open is tried and succeeds. From then on INFO records go to the file, while
  // the ERROR record still reaches standard error because of the threshold.
  Logln(kInfo, "info-4");
  Logln(kError, "error-2");
  logger_->lockAndFlushAll();
  EXPECT_EQ(Stderr(), "E0305 07:08:10.000000      42 server.cc:10] error-2\n");
  const std::string stamp = ".20240305-070810.42";
  // The files are stamped at the second they were made, not at the first failed attempt.
  EXPECT_THAT(FileNames(tmp_.path()),
              ElementsAre("tarvex.box.alice.log.ERROR" + stamp,
                          "tarvex.box.alice.log.INFO" + stamp,
                          "tarvex.box.alice.log.WARNING" + stamp));
  const std::string info = LinkedFile("INFO");
  EXPECT_THAT(info, HasSubstr("] info-4\nE0305 07:08:10.000000      42 "
                              "server.cc:10] error-2\n"));
  // Records written to standard error while no file existed are not copied into the new file.
  EXPECT_EQ(info.find("-1\n"), std::string::npos) << info;
  EXPECT_THAT(LinkedFile("ERROR"), HasSubstr("] error-2\n"));
}

TEST_F(LogShortageTest, RotationThatCannotOpenTheNextFileKeepsTheOldOne) {
  // A 400-byte limit makes the second record rotate. The open for that rotation fails because
  // short_ is set.
  MakeShortLogger(400);
  const std::string old_name = "tarvex.box.alice.log.INFO.20240305-070809.42";
  Logln(kInfo, std::string(100, 'x'), "one");
  short_ = true;
  // The failed rotation's file name would carry second 20. The next attempt, at second 21,
  // succeeds with a new name.
  now_.second = 20;
  Logln(kInfo, std::string(100, 'x'), "two");
  now_.second = 21;
  short_ = false;
  Logln(kInfo, std::string(100, 'x'), "three");
  logger_->lockAndFlushAll();

  // Only the record written while the open failed goes to standard error, after one notice.
  EXPECT_EQ(Stderr(), Notice("tarvex.box.alice.log.INFO.20240305-070820.42") +
                          "I0305 07:08:20.000000      42 server.cc:10] " +
                          std::string(100, 'x') + " two\n");
  EXPECT_THAT(
      FileNames(tmp_.path()),
      ElementsAre(old_name, "tarvex.box.alice.log.INFO.20240305-070821.42"));
  // The old file was written out before it was closed.
  EXPECT_THAT(ReadFile(tmp_.path() / old_name), HasSubstr(" one\n"));
  const std::string fresh = LinkedFile("INFO");
  EXPECT_THAT(fresh, HasSubstr(" three\n"));
  // The new file starts after the gap and does not hold "two".
  EXPECT_EQ(fresh.find(" two\n"), std::string::npos);
}

#ifndef _WIN32
using LogShortageDeathTest = LogFixture;

// The host's own opener, with the process really out of descriptors; in a
// child process, which a failure would end.
TEST_F(LogShortageDeathTest, RunningOutOfDescriptorsDoesNotEndTheProcess) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers of that build check an object's type through a pipe,
  // and take a descriptor-less process for memory gone bad.
  GTEST_SKIP() << "needs descriptors the sanitizers want for themselves";
#endif
  MakeLogger();
  // The soft limit is lowered to at most 256 so the dup loop ends quickly. dup then holds every
  // free descriptor, so the logger's open really fails with EMFILE. The ERROR record's threshold
  // copy is printed before the notice. std::_Exit ends the child at once with code 0, without
  // running destructors or atexit handlers.
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> held;
        for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) held.push_back(fd);
        Logln(kError, "while short");
        for (int fd : held) close(fd);
        now_.second = 10;
        Logln(kError, "after");
        logger_->lockAndFlushAll();
        std::fputs(Stderr().c_str(), stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^E0305 07:08:09.000000      42 server.cc:10\\] while short\n"
      "log: cannot create log: open .*: Too many open files; records go to "
      "standard error until the log file can be made\n"
      "E0305 07:08:10.000000      42 server.cc:10\\] after\n$");
  // The file that the child made once descriptors were free again.
  const std::string error = LinkedFile("ERROR");
  // The child shared the temporary directory, so the parent can read the ERROR file it made at
  // second 10.
  EXPECT_THAT(error, HasSubstr("] after\n"));
  // The record logged while descriptors were exhausted went only to standard error.
  EXPECT_EQ(error.find("while short"), std::string::npos) << error;
}
#endif

TEST(IntervalTickerTest, StopEndsAWait) {
  // With a one-hour period, only Stop can end the wait in the test's time.
  IntervalTicker ticker(std::chrono::hours(1));
  bool ticked = true;
  std::thread waiter([&] { ticked = ticker.Wait(); });
  ticker.Stop();
  waiter.join();
  EXPECT_FALSE(ticked);
  // Once stopped, the ticker returns false at once from every later Wait.
  EXPECT_FALSE(ticker.Wait());
}

TEST(IntervalTickerTest, TicksWhenThePeriodHasPassed) {
  // The period has always passed by each call, so every Wait reports a tick.
  IntervalTicker ticker(std::chrono::nanoseconds(1));
  EXPECT_TRUE(ticker.Wait());
  EXPECT_TRUE(ticker.Wait());
}

}  // namespace
}  // namespace tarvex::log::testing
