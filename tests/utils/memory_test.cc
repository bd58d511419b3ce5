// When the program gives freed memory back: after a quiet spell once the
// work is done (once per spell, later while work stays under way), when a
// pool of kept connections empties, after a burst; and the timer that runs
// the checks, which must not be touched for every request.

#include "utils/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace tarvex::utils {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = IdleTrim::Clock;

const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

// One step of a timeline: an event at a time after kT0, or (`kAsk`)
// whether a trim is due then.
enum class Step { kBegin, kEnd, kPoolEmpty, kAsk };
struct At {
  Step step;
  int ms;
  bool due = false;  // for kAsk
};

struct Case {
  const char* name;
  std::vector<At> steps;
};

IdleTrim::Options SmallBurst() {
  IdleTrim::Options o;
  o.burst = 4;
  return o;
}

TEST(IdleTrimTest, DecidesFromTheTimeline) {
  const Case cases[] = {
      {"nothing done yet: nothing to give back",
       {{Step::kAsk, 60000, false}}},
      {"quiet spell after the last request",
       {{Step::kBegin, 0},
        {Step::kEnd, 100},
        {Step::kAsk, 2099, false},
        {Step::kAsk, 2100, true},
        {Step::kAsk, 9000, false}}},
      {"a request under way holds off the short spell",
       {{Step::kBegin, 0},
        {Step::kBegin, 10},
        {Step::kEnd, 100},
        {Step::kAsk, 5000, false},
        {Step::kAsk, 30099, false},
        {Step::kAsk, 30100, true},
        {Step::kAsk, 90000, false}}},
      {"steady work never leaves a spell",
       {{Step::kBegin, 0},
        {Step::kEnd, 1500},
        {Step::kBegin, 3000},
        {Step::kAsk, 3600, false},
        {Step::kEnd, 4500},
        {Step::kBegin, 6000},
        {Step::kAsk, 6400, false},
        {Step::kEnd, 7000},
        {Step::kAsk, 9000, true}}},
      {"a new spell after new work",
       {{Step::kBegin, 0},
        {Step::kEnd, 0},
        {Step::kAsk, 2000, true},
        {Step::kBegin, 5000},
        {Step::kAsk, 8000, false},
        {Step::kEnd, 8000},
        {Step::kAsk, 9999, false},
        {Step::kAsk, 10000, true}}},
      {"work that only began frees nothing",
       {{Step::kBegin, 0}, {Step::kAsk, 120000, false}}},
      {"a pool emptied while work goes on",
       {{Step::kBegin, 0},
        {Step::kPoolEmpty, 1000},
        {Step::kAsk, 1499, false},
        {Step::kAsk, 1500, true},
        {Step::kAsk, 20000, false}}},
      {"a burst that ended trims before its spell",
       {{Step::kBegin, 0}, {Step::kBegin, 0}, {Step::kBegin, 0},
        {Step::kBegin, 0}, {Step::kBegin, 0}, {Step::kBegin, 0},
        {Step::kBegin, 0}, {Step::kBegin, 0},
        {Step::kEnd, 100}, {Step::kEnd, 100}, {Step::kEnd, 100},
        {Step::kEnd, 200},
        {Step::kAsk, 700, true},
        // Half the peak still open: the rest of it is not a burst.
        {Step::kEnd, 800}, {Step::kEnd, 800},
        {Step::kAsk, 1400, false},
        {Step::kAsk, 30800, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleTrim trim(SmallBurst());
    for (const At& at : c.steps) {
      const auto now = kT0 + milliseconds(at.ms);
      switch (at.step) {
        case Step::kBegin:
          trim.Began(now);
          break;
        case Step::kEnd:
          trim.Ended(now);
          break;
        case Step::kPoolEmpty:
          trim.PoolEmptied(now);
          break;
        case Step::kAsk:
          EXPECT_EQ(trim.Due(now), at.due) << "at " << at.ms << " ms";
          break;
      }
    }
  }
}

TEST(IdleTrimTest, NextCheckIsNeverLaterThanATrimThatIsDue) {
  IdleTrim trim;
  EXPECT_FALSE(trim.NextCheck());
  trim.Began(kT0);
  trim.Ended(kT0 + seconds(1));
  ASSERT_TRUE(trim.NextCheck());
  EXPECT_EQ(*trim.NextCheck(), kT0 + seconds(3));
  trim.PoolEmptied(kT0 + seconds(2));
  EXPECT_EQ(*trim.NextCheck(), kT0 + milliseconds(2500));
  EXPECT_TRUE(trim.Due(*trim.NextCheck()));
  EXPECT_FALSE(trim.NextCheck());
  // More endings than beginnings (work begun before counting) leave none
  // under way, not fewer.
  trim.Ended(kT0 + seconds(4));
  EXPECT_EQ(trim.UnderWay(), 0);
  EXPECT_EQ(*trim.NextCheck(), kT0 + seconds(6));
}

// The timer and the thread of the checks, faked: posted jobs and timer
// expiries run when the test says.
struct FakeLoop {
  Clock::time_point now = kT0;
  std::vector<std::function<void()>> posted;
  std::optional<Clock::time_point> timer;
  std::function<void()> on_timer;
  int arms = 0;
  int trims = 0;

  IdleMemory::Hooks Hooks() {
    IdleMemory::Hooks h;
    h.post = [this](std::function<void()> job) { posted.push_back(job); };
    h.arm = [this](Clock::time_point at, std::function<void()> cb) {
      ++arms;
      timer = at;
      on_timer = std::move(cb);
    };
    h.trim = [this] { ++trims; };
    h.now = [this] { return now; };
    return h;
  }
  void RunPosted() {
    auto jobs = std::move(posted);
    posted.clear();
    for (auto& job : jobs) job();
  }
  // Moves the clock on to `to`, firing the timer on the way.
  void Advance(Clock::time_point to) {
    RunPosted();
    while (timer && *timer <= to) {
      now = *timer;
      timer.reset();
      on_timer();
      RunPosted();
    }
    now = to;
  }
};

TEST(IdleMemoryTest, TrimsOnceAfterABusyMinuteAndSetsTheTimerRarely) {
  FakeLoop loop;
  IdleMemory memory(loop.Hooks());
  // A minute of requests, one every 100 ms, each taking 50 ms.
  for (int ms = 0; ms < 60000; ms += 100) {
    loop.Advance(kT0 + milliseconds(ms));
    memory.Began();
    loop.Advance(kT0 + milliseconds(ms + 50));
    memory.Ended();
  }
  EXPECT_EQ(loop.trims, 0);
  // Not per request (600 of them): a check that finds a request under way
  // sets the timer for the long spell, and the request's end moves it back,
  // so at most twice per short spell.
  EXPECT_LE(loop.arms, 60);
  loop.Advance(kT0 + seconds(62));
  EXPECT_EQ(loop.trims, 1);
  loop.Advance(kT0 + seconds(600));
  EXPECT_EQ(loop.trims, 1);
  EXPECT_EQ(memory.Trims(), 1);
}

TEST(IdleMemoryTest, AnEarlierReasonMovesTheTimerForward) {
  FakeLoop loop;
  IdleMemory memory(loop.Hooks());
  memory.Began();
  memory.Began();
  memory.Ended();  // one still under way: the long spell
  loop.RunPosted();
  ASSERT_TRUE(loop.timer);
  EXPECT_EQ(*loop.timer, kT0 + seconds(30));
  loop.Advance(kT0 + seconds(1));
  memory.PoolEmptied();
  loop.Advance(kT0 + milliseconds(1499));
  EXPECT_EQ(loop.trims, 0);
  loop.Advance(kT0 + milliseconds(1500));
  EXPECT_EQ(loop.trims, 1);
  // The last one ends: the short spell from then.
  loop.Advance(kT0 + seconds(5));
  memory.Ended();
  loop.Advance(kT0 + milliseconds(6999));
  EXPECT_EQ(loop.trims, 1);
  loop.Advance(kT0 + seconds(7));
  EXPECT_EQ(loop.trims, 2);
}

}  // namespace
}  // namespace tarvex::utils
