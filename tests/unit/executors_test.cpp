// The runtime's building blocks: the bounded thread pool, serial executors on
// it, timers, the paced queue and completions, on a manual clock.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/completion.hpp"
#include "core/mutex.hpp"
#include "core/paced_queue.hpp"
#include "core/serial_executor.hpp"
#include "core/thread_pool.hpp"
#include "core/timers.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

using namespace std::chrono_literals;

// Steady times below are compared with a reading taken at the start of the test, so no expectation
// depends on this wall time.
const SysTime kStart = SysTime(std::chrono::seconds(1'800'000'000));

// Counts a job's owned value being destroyed without the job running.
struct DropMark {
  // Null once the mark has been moved from, so a job that is moved several times on its way
  // through the queue still counts once.
  std::atomic<int>* dropped;
  bool ran = false;
  explicit DropMark(std::atomic<int>& counter) : dropped(&counter) {}
  // Declaring a move constructor removes the copy constructor, so a job that holds a mark can be
  // moved but not copied. The flag is not carried over: the new mark starts with ran false, which
  // is right as long as moves happen before the job runs.
  DropMark(DropMark&& other) noexcept : dropped(std::exchange(other.dropped, nullptr)) {}
  ~DropMark() {
    // Counts when this mark still owns the counter and the job body never set ran.
    if (dropped != nullptr && !ran) ++*dropped;
  }
};

TEST(ThreadPool, ReusesABoundedNumberOfThreadsForAnyNumberOfJobs) {
  ThreadPool pool(4);
  std::atomic<int> ran = 0;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(pool.post([&] { ++ran; }));
  // The counter is declared after the pool and so is destroyed before it. Waiting for all 2000
  // increments means no job can still write to it by then.
  ASSERT_TRUE(test::waitFor([&] { return ran == 2000; }));
  EXPECT_LE(pool.threads(), 4u);
  EXPECT_GE(pool.threads(), 1u);
}

// A burst's threads stay through the quiet moments between its jobs, end at
// the second trim after it (the first still sees them needed), all but a few
// spares, and the next burst gets as many as it needs again.
TEST(ThreadPool, KeepsABurstsThreadsUntilATrimFindsThemUnneeded) {
  // The bound of 8 lies above the 5 jobs of a burst, so the thread count below comes from demand
  // and not from the bound.
  ThreadPool pool(8);
  // The second round starts from the few spares left by the first one and must grow to five
  // threads again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> started = 0;
    std::atomic<bool> release = false;
    for (int i = 0; i < 5; ++i) {
      // Each job spins until release, so it keeps its thread. A pool that ran them one after
      // another would never bring started to 5.
      ASSERT_TRUE(pool.post([&] {
        ++started;
        while (!release) std::this_thread::yield();
      }));
    }
    // All five run at once: each found no free thread and got one of its own.
    ASSERT_TRUE(test::waitFor([&] { return started == 5; }));
    EXPECT_EQ(pool.threads(), 5u);
    release = true;
    // Besides readying the next step, this keeps the jobs from reading release after the round's
    // variables are gone.
    ASSERT_TRUE(test::waitFor([&] { return pool.idle(); }));
    // Quiet between jobs, yet nothing ends without a trim.
    for (int i = 0; i < 20; ++i) {
      std::atomic<bool> done = false;
      ASSERT_TRUE(pool.post([&] { done = true; }));
      // done is set while the job is still running, so the wait also asks for idle before the next
      // post.
      ASSERT_TRUE(test::waitFor([&] { return done && pool.idle(); }));
    }
    EXPECT_EQ(pool.threads(), 5u);
    // The period this trim looks back on contains the burst with five busy threads, so all five
    // stay. The next trim looks back on a period without jobs and cuts the pool down to the
    // spares.
    pool.trim();
    EXPECT_EQ(pool.threads(), 5u);
    pool.trim();
    // A thread ends in its own time after the trim, so the count is polled instead of read once.
    ASSERT_TRUE(test::waitFor([&] { return pool.threads() == ThreadPool::kSpareThreads; }));
  }
  // The peak is the highest count at one moment, not a sum: five threads in each of two rounds
  // give 5, not 10.
  EXPECT_EQ(pool.peakThreads(), 5u);
  std::atomic<int> ran = 0;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.post([&] { ++ran; }));
  ASSERT_TRUE(test::waitFor([&] { return ran == 100; }));
}

TEST(ThreadPool, ATrimNeverEndsAThreadThatRunsAJob) {
  ThreadPool pool(4);
  std::atomic<int> started = 0;
  std::atomic<bool> release = false;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.post([&] {
      ++started;
      while (!release) std::this_thread::yield();
    }));
  }
  // All four jobs must be running before the trims, or a trim could find a thread that is really
  // free.
  ASSERT_TRUE(test::waitFor([&] { return started == 4; }));
  // Two trims in a row are enough to end threads without work, so it is the running jobs that keep
  // these four.
  pool.trim();
  pool.trim();
  EXPECT_EQ(pool.threads(), 4u);
  release = true;
  ASSERT_TRUE(test::waitFor([&] { return pool.idle(); }));
  pool.trim();  // still the busiest of its period
  EXPECT_EQ(pool.threads(), 4u);
  // No job ran since the trim before, so this one ends all but the spares.
  pool.trim();
  ASSERT_TRUE(test::waitFor([&] { return pool.threads() == ThreadPool::kSpareThreads; }));
  pool.stop();
  pool.trim();  // after the stop: nothing left to end
}

TEST(ThreadPool, StopDropsJobsNotStartedAndJoinsTheRunningOnes) {
  // With one thread the first job occupies the whole pool, and the five posted after it have to
  // stay queued.
  ThreadPool pool(1);
  std::atomic<bool> release = false;
  std::atomic<int> dropped = 0;
  std::atomic<bool> first = false;
  ASSERT_TRUE(pool.post([&] {
    first = true;
    while (!release) std::this_thread::yield();
  }));
  ASSERT_TRUE(test::waitFor([&] { return first.load(); }));
  for (int i = 0; i < 5; ++i) {
    // A job that runs sets its mark, so the counter shows just the jobs destroyed unrun. The
    // lambda is mutable because it changes the mark it owns.
    ASSERT_TRUE(pool.post([mark = DropMark(dropped)]() mutable { mark.ran = true; }));
  }
  // stop() waits for the running job, which waits for release. Called on this thread it would
  // never return, since release is set further down.
  std::thread stopper([&] { pool.stop(); });
  // The drops are seen before release is set, so the queued jobs are destroyed while the first one
  // is still running and not after it.
  ASSERT_TRUE(test::waitFor([&] { return dropped == 5; }));
  release = true;
  stopper.join();
  EXPECT_FALSE(pool.post([] {}));
  EXPECT_TRUE(pool.stopping());
}

TEST(ThreadPool, IsIdleWhenEveryRunningJobWaitsOnAClock) {
  ManualClock clock(kStart);
  ThreadPool pool(2);
  EXPECT_TRUE(pool.idle());
  std::atomic<bool> go = false;
  // Whether this job is still queued or already spinning when idle() is read below, the pool
  // counts as busy.
  ASSERT_TRUE(pool.post([&] {
    while (!go) std::this_thread::yield();
    clock.sleepFor(1h, pool.token(), "nap");
  }));
  EXPECT_FALSE(pool.idle());
  go = true;
  // The name matches the one given to sleepFor, so the check below runs once the job is really
  // asleep on the clock.
  ASSERT_TRUE(clock.waitForWait("nap"));
  // The nap has not ended, as nobody advances the clock by its hour. Idle therefore means that no
  // job can get further until time moves.
  EXPECT_TRUE(pool.idle());
  pool.stop();  // the stop token ends the nap
}

// In a pool of short jobs a queued job waits for a running one to end, on
// that job's thread, rather than waking a thread of its own; a running job that
// waits on a clock no longer holds it back.
TEST(ThreadPool, AShortJobWaitsForARunningOneToEndOrToWaitOnAClock) {
  ManualClock clock(kStart);
  // Up to four threads are allowed, so it is the short job length, not the bound, that keeps the
  // second job waiting.
  ThreadPool pool(4, JobLength::Short);
  std::atomic<bool> firstRuns = false, release = false, secondRan = false;
  ASSERT_TRUE(pool.post([&] {
    firstRuns = true;
    while (!release) std::this_thread::yield();
  }));
  ASSERT_TRUE(test::waitFor([&] { return firstRuns.load(); }));
  ASSERT_TRUE(pool.post([&] { secondRan = true; }));
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_FALSE(secondRan);
  release = true;
  // The second job needed the first to end: the count is still one thread afterwards, so they
  // shared it.
  ASSERT_TRUE(test::waitFor([&] { return secondRan.load(); }));
  EXPECT_EQ(pool.threads(), 1u);

  std::atomic<bool> napperRuns = false, nap = false, afterNapper = false;
  ASSERT_TRUE(pool.post([&] {
    napperRuns = true;
    while (!nap) std::this_thread::yield();
    clock.sleepFor(1h, pool.token(), "nap");
  }));
  ASSERT_TRUE(test::waitFor([&] { return napperRuns.load(); }));
  ASSERT_TRUE(pool.post([&] { afterNapper = true; }));
  EXPECT_FALSE(afterNapper);
  // Until now the napper spins and holds the queued job back. Once it sleeps on the clock, the
  // queued job gets a second thread, which makes the count 2 below.
  nap = true;
  ASSERT_TRUE(clock.waitForWait("nap"));
  ASSERT_TRUE(test::waitFor([&] { return afterNapper.load(); }));
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_TRUE(pool.idle());
  pool.stop();  // the stop token ends the nap
}

TEST(SerialExecutor, RunsJobsOneAtATimeInTheOrderPosted) {
  ThreadPool pool(4);
  // The capacity is far above the 2000 jobs posted, so no post may be refused here.
  SerialExecutor serial(pool, 100000);
  Mutex mu;
  std::vector<int> order;
  // Number of jobs running at this moment; the job that raises it above 1 has met another one.
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < 500; ++i) {
        // The value holds poster and position: poster 2's job 37 is 2037, which gives back 2 by
        // dividing by 1000 and 37 as the remainder. Positions stay below 500, so posters cannot
        // mix.
        ASSERT_TRUE(serial.post([&, v = p * 1000 + i] {
          if (++inside > 1) overlapped = true;
          {
            // The serial executor already keeps jobs apart; the lock is for the test thread, which
            // reads the size while jobs are still adding.
            MutexLock g(mu);
            order.push_back(v);
          }
          --inside;
        }));
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(test::waitFor([&] {
    MutexLock g(mu);
    return order.size() == 2000;
  }));
  EXPECT_FALSE(overlapped);
  // Each poster's jobs ran in the order it posted them.
  std::vector<int> last(4, -1);
  // Posters may interleave freely, so positions are compared per poster. The start value of -1
  // lets position 0 pass.
  for (int v : order) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
  // A job still lowers inside after adding its value, so the last one may not be done yet.
  // Stopping the pool joins it before the locals it uses are destroyed.
  pool.stop();
}

// Many threads posting at once to several serial executors that share a small
// pool: every job runs, each executor's in order, and none waits for ever.
TEST(SerialExecutor, EveryJobRunsWhenManyThreadsPostAtOnce) {
  constexpr int kExecutors = 8;
  constexpr int kJobs = 20000;
  ThreadPool pool(4);
  std::vector<std::unique_ptr<SerialExecutor>> executors;
  // Sized once and never grown, because atomics can be neither copied nor moved.
  std::vector<std::atomic<int>> ran(kExecutors);
  std::atomic<bool> inOrder = true;
  for (int e = 0; e < kExecutors; ++e) {
    // Room for 64 jobs against 20000 from each poster, so a full queue is to be expected and the
    // posters have to retry.
    executors.push_back(std::make_unique<SerialExecutor>(pool, 64));
  }
  std::vector<std::thread> posters;
  for (int e = 0; e < kExecutors; ++e) {
    posters.emplace_back([&, e] {
      for (int i = 0; i < kJobs; ++i) {
        // A refused post returns false and the job is not run, so the same number is posted again
        // after a yield. Going on to the next number instead would leave a gap.
        while (!executors[e]->post([&, e, i] {
          // fetch_add returns the count before this job, which must equal the job's own number:
          // job 0 sees 0, job 1 sees 1.
          if (ran[e].fetch_add(1) != i) inOrder = false;
        })) {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(test::waitFor(
      [&] {
        for (auto& n : ran) {
          if (n < kJobs) return false;
        }
        return true;
      },
      60s));
  // The wait ends at kJobs or more; the exact comparison also catches a job that ran twice.
  for (int e = 0; e < kExecutors; ++e) EXPECT_EQ(ran[e], kJobs) << e;
  EXPECT_TRUE(inOrder);
  pool.stop();
}

TEST(SerialExecutor, RefusesJobsBeyondItsCapacityAndAfterClose) {
  ThreadPool pool(1);
  SerialExecutor serial(pool, 3);
  std::atomic<bool> release = false;
  std::atomic<bool> started = false;
  ASSERT_TRUE(serial.post([&] {
    started = true;
    while (!release) std::this_thread::yield();
  }));
  // Once started, the blocking job no longer counts as waiting, which leaves all three places free
  // for the jobs below.
  ASSERT_TRUE(test::waitFor([&] { return started.load(); }));
  std::atomic<int> ran = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(serial.post([&] { ++ran; }));
  EXPECT_FALSE(serial.post([&] { ++ran; }));
  EXPECT_EQ(serial.waiting(), 3u);
  release = true;
  ASSERT_TRUE(test::waitFor([&] { return ran == 3; }));
  serial.close();
  // Nothing waits any more, so this refusal comes from the close and not from the capacity.
  EXPECT_FALSE(serial.post([&] { ++ran; }));
  pool.stop();
}

TEST(SerialExecutor, RefusesJobsBeyondItsBytesButAlwaysTakesOneWhenNoneWaits) {
  ThreadPool pool(1);
  // Up to 100 waiting jobs and 1000 waiting bytes; with so few jobs here the bytes decide.
  SerialExecutor serial(pool, 100, 1000);
  std::atomic<bool> release = false;
  std::atomic<bool> started = false;
  // Nothing waits: a job larger than the bound is taken (and starts at once).
  ASSERT_TRUE(serial.post(
      [&] {
        started = true;
        while (!release) std::this_thread::yield();
      },
      5000));
  ASSERT_TRUE(test::waitFor([&] { return started.load(); }));
  std::atomic<int> ran = 0;
  struct Step {
    std::size_t bytes;
    bool taken;
  };
  // The sum of waiting bytes goes 0 to 600, refuses 401 (1001 would pass the bound), takes 400 to
  // reach exactly 1000, refuses 1 and still takes a job of 0 bytes. A refused job adds nothing,
  // and the running job's 5000 no longer count.
  for (const Step& step :
       {Step{600, true}, Step{401, false}, Step{400, true}, Step{1, false}, Step{0, true}}) {
    EXPECT_EQ(serial.post([&] { ++ran; }, step.bytes), step.taken) << step.bytes;
  }
  EXPECT_EQ(serial.waiting(), 3u);
  EXPECT_EQ(serial.waitingBytes(), 1000u);
  release = true;
  ASSERT_TRUE(test::waitFor([&] { return ran == 3; }));
  // Read right after the third job's increment, so a job's bytes must leave the sum before its
  // body runs.
  EXPECT_EQ(serial.waitingBytes(), 0u);
  pool.stop();
}

TEST(Timers, PostTheirJobsAtTheirTimesInOrder) {
  ManualClock clock(kStart);
  ThreadPool pool(2);
  SerialExecutor serial(pool, 100);
  Timers timers(clock);
  Mutex mu;
  std::vector<std::pair<int, SteadyTime>> fired;
  // Builds a job that notes its number and the steady time at which it runs, not the time it was
  // set for.
  auto record = [&](int n) {
    return [&, n] {
      MutexLock g(mu);
      fired.emplace_back(n, clock.steadyNow());
    };
  };
  const SteadyTime t0 = clock.steadyNow();
  // The timers are set out of order, 3 s before 1 s, so the order checked below comes from their
  // due times.
  timers.after(3s, "c", serial, record(3));
  timers.after(1s, "a", serial, record(1));
  Timers::Id dropped = timers.after(2s, "b", serial, record(2));
  EXPECT_EQ(timers.pending("a"), 1u);
  EXPECT_TRUE(timers.cancel(dropped));
  // The id is spent after the first cancel; a second one finds no timer and says so.
  EXPECT_FALSE(timers.cancel(dropped));
  // Tells the clock when the work set off by a time step is done. The exact times below need it:
  // one advance of 10 s must still stand at 1 s and at 3 s while those jobs run.
  auto probe = clock.addIdleProbe([&] { return pool.idle() && timers.idle(); });
  clock.advance(10s);
  MutexLock g(mu);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, t0 + 1s));
  EXPECT_EQ(fired[1], std::make_pair(3, t0 + 3s));
  EXPECT_EQ(timers.pending("a"), 0u);
  timers.stop();
  pool.stop();
}

TEST(Timers, AJobThatSetsTheNextTimerKeepsThePaceOfVirtualTime) {
  ManualClock clock(kStart);
  ThreadPool pool(2);
  Timers timers(clock);
  auto probe = clock.addIdleProbe([&] { return pool.idle() && timers.idle(); });
  std::vector<SteadyTime> ticks;
  // A named std::function so that the job can refer to itself when it sets the next timer. The
  // ticks need no lock among themselves, since each is set by the one before.
  std::function<void()> tick = [&] {
    ticks.push_back(clock.steadyNow());
    if (ticks.size() < 4) timers.after(1500ms, "tick", pool, [&] { tick(); });
  };
  const SteadyTime t0 = clock.steadyNow();
  timers.after(1500ms, "tick", pool, [&] { tick(); });
  clock.advance(1h);
  ASSERT_EQ(ticks.size(), 4u);
  // Four ticks at 1.5, 3, 4.5 and 6 s. Had the clock jumped the whole hour at once, the second
  // tick would have been set from the end of that hour.
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], t0 + 1500ms * (i + 1));
  timers.stop();
}

TEST(PacedQueue, ReleasesJobsInOrderAGapApartWithoutHoldingAThread) {
  ManualClock clock(kStart);
  ThreadPool pool(4);
  Timers timers(clock);
  PacedQueue gate(clock, timers, pool, 1500ms, 100, "gate");
  auto probe = clock.addIdleProbe([&] { return pool.idle() && timers.idle(); });
  Mutex mu;
  std::vector<std::pair<int, SteadyTime>> started;
  const SteadyTime t0 = clock.steadyNow();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(gate.submit([&, i] {
      {
        // The lock ends before the sleep; held through it, the next job would block on the mutex
        // instead of noting its start.
        MutexLock g(mu);
        started.emplace_back(i, clock.steadyNow());
      }
      // A job that lasts longer than the gap does not hold the next one back.
      clock.sleepFor(4s, pool.token(), "sending");
    }));
  }
  // Lets the work finish without moving time: the first job has started and sleeps, the other
  // three wait for their gaps.
  ASSERT_TRUE(clock.settle());
  EXPECT_EQ(gate.waiting(), 3u);
  EXPECT_LE(pool.threads(), 4u);
  // Starts fall at 0, 1.5, 3 and 4.5 s and the last job sleeps until 8.5 s, so 10 s covers them
  // all.
  clock.advance(10s);
  MutexLock g(mu);
  ASSERT_EQ(started.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(started[i], std::make_pair(i, t0 + 1500ms * i));
}

TEST(PacedQueue, AJobPastItsDeadlineLeavesWithoutATurnAndIsReportedOnceWithOthers) {
  ManualClock clock(kStart);
  ThreadPool pool(4);
  Timers timers(clock);
  Mutex mu;
  std::vector<std::pair<char, SteadyTime>> started, expired;
  std::vector<std::size_t> reports;
  PacedQueue gate(clock, timers, pool, 1500ms, 100, "gate", [&](std::size_t n) {
    MutexLock g(mu);
    reports.push_back(n);
  });
  auto probe = clock.addIdleProbe([&] { return pool.idle() && timers.idle(); });
  const SteadyTime t0 = clock.steadyNow();
  const SteadyTime never = SteadyTime::max();
  // A starts at 0. B and C expire at 1 s, before the next turn at 1.5 s, which goes to D. E
  // expires at 2 s, before the turn at 3 s, which goes to F, well inside its own deadline.
  struct Queued {
    char name;
    SteadyTime deadline;
  } queued[] = {{'A', never}, {'B', t0 + 1s}, {'C', t0 + 1s},
                {'D', never}, {'E', t0 + 2s}, {'F', t0 + 100s}};
  auto note = [&](auto& list, char name) {
    MutexLock g(mu);
    list.emplace_back(name, clock.steadyNow());
  };
  for (const auto& q : queued) {
    // The name is copied into both callbacks because q ends with each pass of the loop, while they
    // run during the later advance.
    ASSERT_TRUE(gate.submit([&, name = q.name] { note(started, name); }, q.deadline,
                            [&, name = q.name] { note(expired, name); }));
  }
  clock.advance(5s);
  {
    // Locked in a block of its own, because the report callback takes the same mutex during the
    // next advance.
    MutexLock g(mu);
    // The jobs that start keep their order and their gap as if the expired
    // ones had never been queued; those are let go at their deadline.
    EXPECT_EQ(started, (std::vector<std::pair<char, SteadyTime>>{
                           {'A', t0}, {'D', t0 + 1500ms}, {'F', t0 + 3s}}));
    EXPECT_EQ(expired, (std::vector<std::pair<char, SteadyTime>>{
                           {'B', t0 + 1s}, {'C', t0 + 1s}, {'E', t0 + 2s}}));
    // The three drops have happened, but the window that gathers them has not ended yet.
    EXPECT_TRUE(reports.empty());
  }
  EXPECT_EQ(gate.waiting(), 0u);
  // The drops of one burst are reported together when its window ends.
  clock.advance(kExpiryReportWindow);
  {
    MutexLock g(mu);
    EXPECT_EQ(reports, std::vector<std::size_t>{3});
  }
  // A queue emptied by expiry starts the next job at once.
  ASSERT_TRUE(gate.submit([&] { note(started, 'G'); }, never, {}));
  ASSERT_TRUE(clock.settle());
  MutexLock g(mu);
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started.back(), std::make_pair('G', clock.steadyNow()));
}

TEST(PacedQueue, RefusesBeyondCapacityAndAfterClose) {
  ManualClock clock(kStart);
  ThreadPool pool(1);
  Timers timers(clock);
  // The clock is never moved in this test, so after the first job the 1 s gap never passes and
  // later jobs stay queued.
  PacedQueue gate(clock, timers, pool, 1s, 2, "gate");
  std::atomic<int> ran = 0;
  ASSERT_TRUE(gate.submit([&] { ++ran; }));
  // The first job has to leave the queue before the two places are filled.
  ASSERT_TRUE(test::waitFor([&] { return ran == 1; }));
  EXPECT_TRUE(gate.submit([&] { ++ran; }));
  EXPECT_TRUE(gate.submit([&] { ++ran; }));
  EXPECT_FALSE(gate.submit([&] { ++ran; }));
  gate.close();
  // Closing also discards the two jobs that were still waiting.
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_FALSE(gate.submit([&] { ++ran; }));
}

TEST(Completion, HandsOneResultToAWaiterOrAReceiver) {
  ManualClock clock(kStart);
  {
    auto [promise, future] = makeCompletion<int>(-1);
    std::thread setter([p = std::move(promise)]() mutable { p.set(7); });
    // Works whether the setter runs before or after the wait begins. Nobody moves the clock, so it
    // is the value that ends the wait.
    EXPECT_EQ(future.wait(clock, clock.steadyNow() + 1h, {}), 7);
    setter.join();
  }
  {
    auto [promise, future] = makeCompletion<int>(-1);
    int got = 0;
    future.then([&](int v) { got = v; });
    // The result is checked right after set on the same thread, so a receiver already in place is
    // called from within set.
    promise.set(8);
    promise.set(9);  // ignored
    EXPECT_EQ(got, 8);
  }
  {
    auto [promise, future] = makeCompletion<int>(-1);
    promise.set(5);
    int got = 0;
    // The value is there before the receiver, which is then called from within then.
    future.then([&](int v) { got = v; });
    EXPECT_EQ(got, 5);
  }
}

TEST(Completion, ADroppedPromiseDeliversItsAbandonedValue) {
  ManualClock clock(kStart);
  // The argument is what the future yields when the promise is destroyed unset. The inner block
  // moves the promise out and destroys it at the closing brace.
  auto [promise, future] = makeCompletion<std::string>("abandoned");
  { auto gone = std::move(promise); }
  EXPECT_EQ(future.wait(clock, clock.steadyNow() + 1s, {}), "abandoned");
}

TEST(Completion, AWaitEndsOnStopAndOnTime) {
  ManualClock clock(kStart);
  auto [promise, future] = makeCompletion<int>(-1);
  std::stop_source stop;
  // Starts with a value, so an empty result shows that the wait returned nothing and not that it
  // was never assigned.
  std::optional<int> got = 1;
  std::thread waiter([&] { got = future.wait(clock, clock.steadyNow() + 1h, stop.get_token()); });
  // Makes sure the stop request meets a wait already in progress.
  ASSERT_TRUE(clock.waitForWaiters(1));
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(got.has_value());

  std::thread timed([&] { got = future.wait(clock, clock.steadyNow() + 5s, {}, "result"); });
  // The thread works out its deadline from the clock's current time. Advancing before it waits
  // would put the deadline 5 s past the new time, and the join below would never return.
  ASSERT_TRUE(clock.waitForWait("result"));
  clock.advance(5s);
  timed.join();
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace bw
