// Records: header layout, the three message forms, routing by the options,
// records before the command line is parsed, the buffer pool, stack dumps
// and the two ways the logger ends the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <limits>
#include <thread>

#include "log/log.h"
#include "log/log_fixture.h"
#include "log/logger.h"

namespace tarvex::log::testing {
namespace {

using internal::Form;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// There is no SetUp: each test calls `MakeLogger` itself, often once per case, after it has
// changed the environment.
class RecordTest : public LogFixture {};

TEST_F(RecordTest, HeaderLayout) {
  struct Case {
    const char* name;
    Severity severity;
    LocalTime time;
    int pid;
    const char* file;
    int line;
    const char* want;
  };
  const Case kCases[] = {
      {"first microsecond of a second",
       kInfo,
       {2024, 3, 5, 7, 8, 9, 0},
       42,
       "/src/proxy/server.cc",
       17,
       "I0305 07:08:09.000000      42 server.cc:17] m\n"},
      {"last microsecond of the year",
       kWarning,
       {2023, 12, 31, 23, 59, 59, 999999},
       1234567,
       "main.cc",
       1,
       "W1231 23:59:59.999999 1234567 main.cc:1] m\n"},
      {"pid of eight digits keeps its last seven",
       kError,
       {2024, 1, 2, 0, 0, 0, 4005},
       12345678,
       "a/b/c.cc",
       123456,
       "E0102 00:00:00.004005 2345678 c.cc:123456] m\n"},
      {"line 0",
       kInfo,
       {2024, 3, 5, 7, 8, 9, 10},
       42,
       "x.cc",
       0,
       "I0305 07:08:09.000010      42 x.cc:0] m\n"},
      {"negative line",
       kInfo,
       {2024, 3, 5, 7, 8, 9, 10},
       42,
       "x.cc",
       -7,
       "I0305 07:08:09.000010      42 x.cc:0] m\n"},
      {"no source file",
       kInfo,
       {2024, 3, 5, 7, 8, 9, 10},
       42,
       "",
       99,
       "I0305 07:08:09.000010      42 ???:1] m\n"},
      {"pid 0",
       kInfo,
       {2024, 3, 5, 7, 8, 9, 10},
       0,
       "x.cc",
       5,
       "I0305 07:08:09.000010       0 x.cc:5] m\n"},
  };
  // Each case builds a new logger because the pid is fixed at construction. The clock lambda reads
  // `now_` at every record, so assigning `now_` first is enough for the time.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    now_ = c.time;
    MakeLogger([&](Environment& env) { env.pid = c.pid; });
    // With logtostderr set, the record goes only to the captured stderr, so the whole output is
    // this one record.
    SetOption("logtostderr", "true");
    Emit(c.severity, Form::kPrint, {}, c.file, c.line, "m");
    EXPECT_EQ(Stderr(), c.want);
    ClearStderr();
  }
}

// Print puts a blank only between two neighbours where neither is a text, and an error does not
// count as a text. Line puts a blank between every two and always adds a newline; print and format
// add one only when it is missing. In "%x|%q" with one value, %x uses up 255 as a bad verb, so %q
// finds nothing and reports MISSING.
TEST_F(RecordTest, MessageForms) {
  const tarvex::Error boom = tarvex::Error::New("boom");
  struct Case {
    const char* name;
    Form form;
    const char* format;
    std::vector<internal::Arg> args;
    const char* want;  // the record after its header
  };
  using internal::MakeArg;
  const Case kCases[] = {
      {"print without values", Form::kPrint, "", {}, "\n"},
      {"line without values", Form::kLine, "", {}, "\n"},
      {"print puts a blank between numbers",
       Form::kPrint,
       "",
       {MakeArg(1), MakeArg(2)},
       "1 2\n"},
      {"print joins texts",
       Form::kPrint,
       "",
       {MakeArg("a"), MakeArg("b")},
       "ab\n"},
      {"print: blank only where neither is a text",
       Form::kPrint,
       "",
       {MakeArg("a"), MakeArg(1), MakeArg(2), MakeArg("b"), MakeArg(true)},
       "a1 2btrue\n"},
      {"print: an error is not a text",
       Form::kPrint,
       "",
       {MakeArg(boom), MakeArg(7), MakeArg(" after "), MakeArg(boom)},
       "boom 7 after boom\n"},
      {"line puts a blank between every two",
       Form::kLine,
       "",
       {MakeArg("a"), MakeArg("b"), MakeArg(3)},
       "a b 3\n"},
      {"print keeps a final newline single",
       Form::kPrint,
       "",
       {MakeArg("done\n")},
       "done\n"},
      {"line always adds one",
       Form::kLine,
       "",
       {MakeArg("done\n")},
       "done\n\n"},
      {"default text forms",
       Form::kLine,
       "",
       {MakeArg(false), MakeArg(1.5), MakeArg(1e6), MakeArg(0.1),
        MakeArg(std::numeric_limits<uint64_t>::max()),
        MakeArg(std::numeric_limits<int64_t>::min()), MakeArg('x')},
       "false 1.5 1e+06 0.1 18446744073709551615 -9223372036854775808 x\n"},
      {"several lines, one header",
       Form::kPrint,
       "",
       {MakeArg("one\ntwo")},
       "one\ntwo\n"},
      {"format fills %s and %d",
       Form::kFormat,
       "user %s got %d ips",
       {MakeArg("13800000000"), MakeArg(uint64_t{25})},
       "user 13800000000 got 25 ips\n"},
      {"format: %s of an error, %v of anything, %%",
       Form::kFormat,
       "%s: %v %v 100%%",
       {MakeArg(boom), MakeArg(true), MakeArg(2.5)},
       "boom: true 2.5 100%\n"},
      {"format keeps a final newline single",
       Form::kFormat,
       "x=%d\n",
       {MakeArg(-4)},
       "x=-4\n"},
      {"format: missing value",
       Form::kFormat,
       "a %d b %s",
       {MakeArg(1)},
       "a 1 b %!s(MISSING)\n"},
      {"format: unknown verb",
       Form::kFormat,
       "%x|%q",
       {MakeArg(255)},
       "%!x(255)|%!q(MISSING)\n"},
      {"format: %d of a text",
       Form::kFormat,
       "%d",
       {MakeArg("abc")},
       "%!d(abc)\n"},
      {"format: values left over",
       Form::kFormat,
       "n=%d",
       {MakeArg(1), MakeArg("two"), MakeArg(3)},
       "n=1%!(EXTRA two, 3)\n"},
      {"format: percent at the end",
       Form::kFormat,
       "50%",
       {},
       "50%!(NOVERB)\n"},
      {"format: verb outside ASCII stays whole",
       Form::kFormat,
       "%é",
       {},
       "%!é(MISSING)\n"},
  };
  // One logger serves every case: with the fixed clock and pid 42, the header is the same constant
  // each time.
  MakeLogger();
  SetOption("logtostderr", "true");
  const std::string header = "I0305 07:08:09.000000      42 f.cc:3] ";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // `Log` is called directly because each case carries a different number of values of mixed
    // types; an empty vector gives a size of 0.
    logger_->Log(kInfo, c.form, "f.cc", 3, c.format, c.args.data(),
                 c.args.size());
    EXPECT_EQ(Stderr(), header + c.want);
    ClearStderr();
  }
}

// A record lands in the file of its own severity and in every lower one (ERROR reaches ERROR,
// WARNING and INFO). By default only ERROR and above reach stderr, and logtostderr sends records
// to stderr with no files at all, even when alsologtostderr is set too.
TEST_F(RecordTest, RoutingByOptions) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> options;
    Severity severity;
    bool to_stderr;
    std::vector<std::string> files;  // severities whose file holds it
  };
  const Case kCases[] = {
      {"initial: ERROR to stderr and three files",
       {},
       kError,
       true,
       {"ERROR", "WARNING", "INFO"}},
      {"initial: WARNING to two files only",
       {},
       kWarning,
       false,
       {"WARNING", "INFO"}},
      {"initial: INFO to its file only", {}, kInfo, false, {"INFO"}},
      {"logtostderr: stderr only", {{"logtostderr", "true"}}, kError, true, {}},
      {"logtostderr wins over alsologtostderr",
       {{"logtostderr", "1"}, {"alsologtostderr", "true"}},
       kInfo,
       true,
       {}},
      {"alsologtostderr: stderr and files",
       {{"alsologtostderr", "true"}},
       kInfo,
       true,
       {"INFO"}},
      {"threshold warning by name",
       {{"stderrthreshold", "warning"}},
       kWarning,
       true,
       {"WARNING", "INFO"}},
      {"threshold WARNING keeps INFO off stderr",
       {{"stderrthreshold", "WARNING"}},
       kInfo,
       false,
       {"INFO"}},
      {"threshold 1",
       {{"stderrthreshold", "1"}},
       kWarning,
       true,
       {"WARNING", "INFO"}},
      {"threshold above every severity",
       {{"stderrthreshold", "9"}},
       kError,
       false,
       {"ERROR", "WARNING", "INFO"}},
      {"negative threshold sends everything",
       {{"stderrthreshold", "-1"}},
       kInfo,
       true,
       {"INFO"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A directory per case keeps file counts from carrying over between cases.
    TempDir dir;
    MakeLogger([&](Environment& env) { env.temp_dir = dir.str(); });
    for (const auto& [name, value] : c.options) SetOption(name, value);
    Emit(c.severity, Form::kLine, {}, "r.cc", 5, "routed");
    // The flush puts the buffered file writes on disk before the files are read.
    logger_->lockAndFlushAll();

    const std::string record = Stderr();
    EXPECT_EQ(record.find("routed") != std::string::npos, c.to_stderr);
    std::vector<std::string> holding;
    for (std::string_view tag : severityName) {
      // A severity with no file yields a placeholder text, which never holds the record.
      const std::string text = LinkedFile(tag, dir.path());
      if (text.find("r.cc:5] routed\n") != std::string::npos) {
        holding.emplace_back(tag);
      }
    }
    std::vector<std::string> want = c.files;
    std::sort(want.begin(), want.end());
    std::sort(holding.begin(), holding.end());
    EXPECT_EQ(holding, want);
    // Only regular files are counted, not links, so this proves that no file is made for a
    // severity the record does not reach.
    EXPECT_EQ(FileNames(dir.path()).size(), c.files.size());
    ClearStderr();
  }
}

// Until the command line is parsed, every record goes to stderr, below the threshold too, with a
// warning prefix, and no file is made. The `parsed` callback reads the atomic at every record, so
// the same logger starts writing files once it turns true.
TEST_F(RecordTest, BeforeParsingEverythingGoesToStderrWithAWarning) {
  parsed_ = false;
  MakeLogger();
  for (Severity s : {kInfo, kWarning, kError}) {
    Emit(s, Form::kLine, {}, "early.cc", 8, "early");
  }
  EXPECT_EQ(Stderr(),
            "ERROR: logging before flag.Parse: "
            "I0305 07:08:09.000000      42 early.cc:8] early\n"
            "ERROR: logging before flag.Parse: "
            "W0305 07:08:09.000000      42 early.cc:8] early\n"
            "ERROR: logging before flag.Parse: "
            "E0305 07:08:09.000000      42 early.cc:8] early\n");
  EXPECT_TRUE(fs::is_empty(tmp_.path()));

  parsed_ = true;
  Emit(kInfo, Form::kLine, {}, "late.cc", 9, "late");
  logger_->lockAndFlushAll();
  EXPECT_THAT(LinkedFile("INFO"), HasSubstr("late.cc:9] late\n"));
}

// `Warningln` goes through the process logger, not the fixture's, so the real stderr is captured.
// `line` is computed one line early so that it names the line of the call.
TEST_F(RecordTest, EntryPointsNameTheCallingStatement) {
  ::testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  Warningln("entry", 5, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The process logger has not seen a parsed command line in this test.
  EXPECT_THAT(err, StartsWith("ERROR: logging before flag.Parse: W"));
  EXPECT_THAT(err, HasSubstr(" records_test.cc:" + std::to_string(line) +
                             "] entry 5 true\n"));
}

// A buffer of 255 bytes returns to the pool and comes back emptied and unlinked; one of 256 bytes
// is freed.
TEST_F(RecordTest, BufferPoolKeepsOnlySmallBuffers) {
  MakeLogger();
  buffer* small = logger_->getBuffer();
  small->bytes.assign(255, 'x');
  logger_->putBuffer(small);
  buffer* again = logger_->getBuffer();
  EXPECT_EQ(again, small);
  EXPECT_TRUE(again->bytes.empty());
  EXPECT_EQ(again->next, nullptr);

  again->bytes.assign(256, 'x');
  logger_->putBuffer(again);
  // Only emptiness is checked, not a new pointer: a freed block's address may be handed out again.
  buffer* other = logger_->getBuffer();
  // The large one was freed; a fresh buffer has none of its content.
  EXPECT_TRUE(other->bytes.empty());
  logger_->putBuffer(other);
}

// A dump that fills its area is taken again in an area twice the size, for at most five tries. For
// one thread the areas are 10,000, 20,000, 40,000, 80,000 and 160,000: 150000 fills the first four
// and fits the fifth, which makes 5 tries. 500000 is cut at 160,000. For all threads the areas
// start at 100,000 and end at 1,600,000.
TEST_F(RecordTest, StackDumpAreaDoublesWhileFull) {
  struct Case {
    bool all;
    size_t dump_size;
    size_t want_size;
    int want_attempts;
  };
  constexpr Case kCases[] = {
      {false, 100, 100, 1},
      {false, 9999, 9999, 1},
      {false, 10000, 10000, 2},  // exactly full: taken again in 20,000
      {false, 150000, 150000, 5},
      {false, 160000, 160000, 5},  // fills the fifth area: kept, cut there
      {false, 500000, 160000, 5},
      {true, 99999, 99999, 1},
      {true, 100000, 100000, 2},
      {true, 5000000, 1600000, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.dump_size) + (c.all ? " all" : " one"));
    int attempts = 0;
    // The stack callback counts its calls, which shows how many areas the logger tried.
    MakeLogger([&](Environment& env) {
      env.stack = [&] {
        ++attempts;
        return std::string(c.dump_size, 's');
      };
    });
    EXPECT_EQ(logger_->stacks(c.all).size(), c.want_size);
    EXPECT_EQ(attempts, c.want_attempts);
  }
}

// The dump follows the record only for an exact match of base name and line. "proxy/server.cc:12"
// is accepted as a setting but never matches, because it is compared with the record's base name.
TEST_F(RecordTest, TraceLocationAppendsStackDump) {
  struct Case {
    const char* location;
    const char* file;
    int line;
    bool dumped;
  };
  const Case kCases[] = {
      {"server.cc:12", "/src/proxy/server.cc", 12, true},
      {"server.cc:12", "/src/proxy/server.cc", 13, false},
      {"server.cc:12", "/src/proxy/Server.cc", 12, false},
      {"proxy/server.cc:12", "/src/proxy/server.cc", 12, false},
      {"", "/src/proxy/server.cc", 12, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.location) + " vs " + c.file + ":" +
                 std::to_string(c.line));
    MakeLogger();
    SetOption("logtostderr", "true");
    SetOption("log_backtrace_at", c.location);
    Emit(kInfo, Form::kLine, {}, c.file, c.line, "here");
    const std::string record = "I0305 07:08:09.000000      42 " +
                               std::string(BaseName(c.file)) + ":" +
                               std::to_string(c.line) + "] here\n";
    EXPECT_EQ(Stderr(), c.dumped ? record + kFakeStack : record);
    ClearStderr();
  }
}

// The cut dump has no final newline; the logger adds one, so the next record still starts a line.
TEST_F(RecordTest, CutOffTraceDumpStillEndsItsLine) {
  MakeLogger([](Environment& env) {
    env.stack = [] { return std::string(500000, 's'); };
  });
  SetOption("logtostderr", "true");
  SetOption("log_backtrace_at", "t.cc:1");
  Emit(kInfo, Form::kLine, {}, "t.cc", 1, "a");
  Emit(kInfo, Form::kLine, {}, "t.cc", 2, "b");
  const std::string want = "I0305 07:08:09.000000      42 t.cc:1] a\n" +
                           std::string(160000, 's') +
                           "\nI0305 07:08:09.000000      42 t.cc:2] b\n";
  // EXPECT_TRUE of a comparison keeps a failure from printing 160,000-character values.
  EXPECT_TRUE(Stderr() == want);
}

// A duration is written from its largest unit down, with a fraction in the smallest one (1500ms
// gives "1.5s"), and an hour keeps its zero minutes and seconds ("1h0m0s").
TEST(ShortDurationTest, Forms) {
  using namespace std::chrono_literals;
  const std::pair<std::chrono::nanoseconds, const char*> kCases[] = {
      {10s, "10s"},      {0s, "0s"},       {1500ms, "1.5s"},
      {250ms, "250ms"},  {90s, "1m30s"},   {1h, "1h0m0s"},
      {1500ns, "1.5µs"}, {999ns, "999ns"}, {-2s, "-2s"},
  };
  for (const auto& [d, want] : kCases) EXPECT_EQ(ShortDuration(d), want);
}

// Each case has a process of its own (one flush thread each): the MinGW
// thread library has been seen, under Wine, to lose a new thread that
// reuses the record of a detached one that has just ended.
TEST(TimeoutFlushTest, SaysNothingWhenTheFlushEndsInTime) {
  // A flush that ends before the timeout writes nothing.
  std::string err;
  bool flushed = false;
  timeoutFlush([&] { flushed = true; }, std::chrono::hours(1),
               [&](std::string_view s) { err.append(s); });
  EXPECT_TRUE(flushed);
  EXPECT_EQ(err, "");
}

TEST(TimeoutFlushTest, SaysSoWhenTheFlushOutlastsTheTimeout) {
  std::string err;
  auto write = [&](std::string_view s) { err.append(s); };

  // A flush that cannot finish until the test lets it.
  auto gate = std::make_shared<std::promise<void>>();
  // The closure owns what it uses (a shared future and a shared promise), so its thread never
  // touches locals of this test.
  std::shared_future<void> open = gate->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  timeoutFlush(
      [open, finished] {
        open.wait();
        finished->set_value();
      },
      std::chrono::milliseconds(5), write);
  // `timeoutFlush` has returned here while the flush is still blocked on the gate.
  EXPECT_EQ(err, "quill: Flush took longer than 5ms\n");
  gate->set_value();
  // The test waits for the flush to end, so no flush thread outlives it.
  done.wait();
}

using RecordDeathTest = RecordTest;

// `text` as a pattern that matches it literally (a Windows path brings
// backslashes).
std::string Literally(std::string_view text) {
  // Each regex metacharacter gets a backslash before it, so a path such as one with '\' or '.'
  // matches itself in a death-test pattern.
  std::string pattern;
  for (char c : text) {
    if (std::string_view("\\.[](){}*+?|^$").find(c) != std::string_view::npos) {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern;
}

// A fatal record goes to stderr with the stack dump after it, reaches the FATAL and INFO files
// before the process ends, and exits with 255.
TEST_F(RecordDeathTest, FatalRecordFlushesDumpsAndExits255) {
  // EXPECT_EXIT matches the real stderr of the dying process, so the in-memory capture is removed.
  MakeLogger([](Environment& env) { env.write_stderr = {}; });
  Emit(kInfo, Form::kLine, {}, "a.cc", 1, "before");
  EXPECT_EXIT(Emit(kFatal, Form::kLine, {}, "a.cc", 2, "the end"),
              ::testing::ExitedWithCode(255),
              "F0305 07:08:09.000000      42 a.cc:2\\] the end\n"
              "  #0 fake frame\n");
  // What the stop wrote reached the files before the process ended.
  const std::string fatal = LinkedFile("FATAL");
  // ASSERT first: `substr` at npos would throw instead of failing the check.
  ASSERT_NE(fatal.find("F0305"), std::string::npos) << fatal;
  EXPECT_EQ(fatal.substr(fatal.find("F0305")),
            std::string("F0305 07:08:09.000000      42 a.cc:2] the end\n") +
                kFakeStack);
  const std::string info = LinkedFile("INFO");
  EXPECT_THAT(info, HasSubstr("a.cc:1] before\nF0305"));
  EXPECT_THAT(info, HasSubstr("a.cc:2] the end\n" + std::string(kFakeStack)));
}

// With logtostderr the fatal record is the last thing on stderr: no dump follows it, and the
// process exits before the `fprintf`, as the final "$" requires.
TEST_F(RecordDeathTest, FatalWithLogToStderrSkipsTheStderrDump) {
  MakeLogger([](Environment& env) {
    env.write_stderr = {};
    env.stack = [] { return std::string("STACK-DUMP\n"); };
  });
  SetOption("logtostderr", "true");
  EXPECT_EXIT(
      {
        Emit(kFatal, Form::kLine, {}, "a.cc", 2, "fatal");
        std::fprintf(stderr, "not reached\n");
      },
      ::testing::ExitedWithCode(255), "a.cc:2\\] fatal\n$");
}

// Neither directory exists: the ERROR record is written to stderr twice, then the process exits
// with 2. The failed path is built from the program's base name, host, user, severity, clock time
// and pid: "tarvex.box.alice.log.ERROR.20240305-070809.42".
TEST_F(RecordDeathTest, NoDirectoryForFilesExitsWith2) {
  const std::string missing = (tmp_.path() / "missing").string();
  MakeLogger([&](Environment& env) {
    env.write_stderr = {};
    env.temp_dir = missing;
  });
  SetOption("log_dir", (tmp_.path() / "also-missing").string());
  EXPECT_EXIT(Emit(kError, Form::kLine, {}, "a.cc", 3, "lost?"),
              ::testing::ExitedWithCode(2),
              "a.cc:3\\] lost\\?\n"    // once past the threshold
              ".*a.cc:3\\] lost\\?\n"  // once because no file took it
              "log: exiting because of error: log: cannot create log: open " +
                  Literally((fs::path(missing) /
                             "tarvex.box.alice.log.ERROR.20240305-070809.42")
                                .string()) +
                  ": No such file or directory\n");
}

// With a limit of 400 bytes, the 300-character record pushes the file past it, so the logger opens
// a new file named for the clock's second 10. Failing to make that file ends the process with 2,
// and what was written before stays in the old file.
TEST_F(RecordDeathTest, FailedRotationWritesOutTheOldFileAndExitsWith2) {
  TempDir dir;
  MakeLogger([&](Environment& env) {
    env.write_stderr = {};
    env.temp_dir = dir.str();
    env.max_size = 400;
  });
  Emit(kInfo, Form::kLine, {}, "a.cc", 4, "kept");
  // Only the INFO record was written, so the one regular file is the first INFO file.
  const fs::path first = dir.path() / FileNames(dir.path()).at(0);
#ifdef _WIN32
  // Windows moves no file that is open, so the old file stays where it is
  // and a directory takes the name that the next file would get.
  const fs::path next =
      dir.path() / "tarvex.box.alice.log.INFO.20240305-070810.42";
  EXPECT_EXIT(
      {
        fs::create_directory(next);
        now_.second = 10;
        Emit(kInfo, Form::kLine, {}, "a.cc", 5, std::string(300, 'x'));
      },
      ::testing::ExitedWithCode(2),
      "log: exiting because of error: log: cannot create log: open " +
          Literally(next.string()) + ": ");
  EXPECT_THAT(ReadFile(first), HasSubstr("a.cc:4] kept\n"));
#else
  const fs::path moved = tmp_.path() / "first";
  // The old file moves out and its directory goes away, so the next file
  // cannot be made.
  EXPECT_EXIT(
      {
        fs::rename(first, moved);
        fs::remove_all(dir.path());
        now_.second = 10;
        Emit(kInfo, Form::kLine, {}, "a.cc", 5, std::string(300, 'x'));
      },
      ::testing::ExitedWithCode(2),
      "log: exiting because of error: log: cannot create log: open .*: No "
      "such file or directory\n");
  // The dying process moved the file, and the file system is shared, so the parent reads it at the
  // new place; `tmp_` still exists because only `dir` was removed.
  EXPECT_THAT(ReadFile(moved), HasSubstr("a.cc:4] kept\n"));
#endif
}

}  // namespace
}  // namespace tarvex::log::testing
