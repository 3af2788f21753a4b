#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include "TestSupport.h"
#include "logging/LogWriter.h"
#include "platform/MainLoop.h"
#include "platform/Process.h"
#include "platform/TextCodec.h"
#include "platform/Thread.h"

namespace orbitrace {
namespace {

class Worker;
bool WaitForRan(Worker& w);

class Worker : public Thread {
 public:
  explicit Worker(std::atomic<int>& counter) : Thread(), counter_(counter) {}
  Worker(std::atomic<int>& counter, ThreadPool& pool, size_t stackSize = 0)
      : Thread(pool, stackSize), counter_(counter) {}
  ~Worker() override { ++counter_; }

 protected:
  void Execute() override {
    ran = true;
    while (!Terminated()) SleepMs(1);
  }

 public:
  std::atomic<bool> ran{false};

 private:
  std::atomic<int>& counter_;
};

bool WaitForRan(Worker& w) {
  return test::WaitUntil([&] { return w.ran.load(); }, 5000);
}

TEST(ThreadConcurrencyTest, SuspendedUntilResumedThenHandlerRunsOnTheLoopAndFreesItself) {
  MainLoop loop;
  std::atomic<int> destroyed{0};
  std::thread::id handlerThread;
  auto* w = new Worker(destroyed);
  EXPECT_NE(w->ThreadID(), 0u);
  w->SetFreeOnTerminate(true);
  w->SetOnTerminate(loop, [&](Thread& t) {
    handlerThread = std::this_thread::get_id();
    EXPECT_TRUE(t.Finished());
    loop.Quit();
  });
  SleepMs(20);
  EXPECT_FALSE(w->ran);
  w->Resume();
  std::thread stopper([&] {
    EXPECT_TRUE(WaitForRan(*w));
    w->Terminate();
  });
  loop.Run();
  stopper.join();
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
  EXPECT_TRUE(test::WaitUntil([&] { return destroyed == 1; }, 5000));
}

TEST(ThreadConcurrencyTest, UnresumedThreadCanBeDestroyed) {
  std::atomic<int> destroyed{0};
  { Worker w(destroyed); }
  EXPECT_EQ(destroyed, 1);
}

TEST(ThreadConcurrencyTest, OsThreadsServeOneThreadAfterAnotherUnlessTheyRanAtIdlePriority) {
  ThreadPool pool;
  const size_t stack = 3 * 64 * 1024 + 4096;
  std::atomic<int> destroyed{0};
  { Worker unused(destroyed, pool, stack); }
  EXPECT_EQ(pool.SpareThreads(stack), 1u);  // given back at once
  EXPECT_EQ(pool.SpareThreads(0), 0u);      // counted by stack size

  auto* first = new Worker(destroyed, pool, stack);
  EXPECT_EQ(pool.SpareThreads(stack), 0u);
  const uint32_t tid = first->ThreadID();
  first->Resume();
  ASSERT_TRUE(WaitForRan(*first));
  first->Terminate();
  first->WaitFor();
  delete first;
  ASSERT_TRUE(test::WaitUntil([&] { return pool.SpareThreads(stack) == 1; }, 5000));

  // The next thread of that size runs on the same OS thread.
  auto* second = new Worker(destroyed, pool, stack);
  EXPECT_EQ(second->ThreadID(), tid);
  second->SetPriority(Thread::Priority::Idle);
  second->SetFreeOnTerminate(true);
  second->Resume();
  ASSERT_TRUE(WaitForRan(*second));
  second->Terminate();
  ASSERT_TRUE(test::WaitUntil([&] { return destroyed == 3; }, 5000));
  // It ran in the idle class, which it cannot leave: its OS thread ends instead of waiting.
  SleepMs(50);
  EXPECT_EQ(pool.SpareThreads(stack), 0u);
}

// A pool goes only once every OS thread it started has let go of it: the spare ones are told to
// end at once (not after their wait), and one still running a thread is waited for.
TEST(ThreadConcurrencyTest, PoolEndsItsSpareThreadsAndWaitsForTheRunningOnes) {
  std::atomic<int> destroyed{0};
  const auto start = std::chrono::steady_clock::now();
  {
    ThreadPool pool;
    auto* running = new Worker(destroyed, pool);
    running->SetFreeOnTerminate(true);
    running->Resume();
    EXPECT_TRUE(WaitForRan(*running));
    { Worker unused(destroyed, pool); }
    EXPECT_EQ(pool.SpareThreads(0), 1u);
    running->Terminate();  // still ending while the pool goes
  }
  EXPECT_EQ(destroyed, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(ThreadPool::kSpareLifetimeMs / 2));
}

// A thread whose OS thread cannot be created throws, naming the failed call, and its pool does
// not count it: the pool still serves threads and goes without waiting for the failed one.
TEST(ThreadConcurrencyTest, ThreadThatCannotBeCreatedThrowsAndLeavesThePoolUsable) {
  std::atomic<int> destroyed{0};
  {
    ThreadPool pool;
    try {
      Worker impossible(destroyed, pool, SIZE_MAX / 2);  // no address space holds this stack
      ADD_FAILURE() << "created";
    } catch (const std::system_error& e) {
#ifdef _WIN32
      EXPECT_EQ(std::string(e.what()).rfind("CreateThread", 0), 0u) << e.what();
#else
      EXPECT_EQ(std::string(e.what()).rfind("pthread_", 0), 0u) << e.what();
#endif
    }
    Worker w(destroyed, pool);
    w.Resume();
    EXPECT_TRUE(WaitForRan(w));
    w.Terminate();
    w.WaitFor();
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(ThreadConcurrencyTest, SendRunsOnTheLoopAndFailsOnceItStopped) {
  MainLoop loop;
  std::thread::id where;
  std::thread caller([&] {
    while (!loop.Running()) SleepMs(1);
    EXPECT_TRUE(loop.Send([&] { where = std::this_thread::get_id(); }));
    loop.Quit();
  });
  loop.Run();
  caller.join();
  EXPECT_EQ(where, std::this_thread::get_id());
  bool ran = false;
  EXPECT_FALSE(loop.Send([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(ThreadConcurrencyTest, TimerRestartPostponesAndDisableStops) {
  MainLoop loop;
  std::atomic<int> ticks{0};
  Timer timer(loop, 200, [&] {
    ++ticks;
    loop.Quit();
  });
  int restarts = 0;
  Timer restarter(loop, 50, [&] {
    // Three restarts within the interval push the tick out each time.
    if (++restarts <= 3) timer.Restart();
  });
  const auto start = std::chrono::steady_clock::now();
  loop.Run();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ticks, 1);
  EXPECT_GE(elapsed, std::chrono::milliseconds(340));  // last restart at ~150 ms + 200 ms

  timer.SetEnabled(false);
  restarter.SetEnabled(false);
  Timer quitter(loop, 100, [&] { loop.Quit(); });
  loop.Run();
  EXPECT_EQ(ticks, 1);
}

TEST(ThreadConcurrencyTest, LogWriterKeepsEachProducersOrder) {
  test::ScratchDir dir;
  LogSettings settings;
  settings.SetLogFolder(dir.path() + "/");
  settings.enableLogSplit = 0;
  settings.logLevel = 2;
  auto* writer = new LogWriter(settings, SystemClock::Instance(), 1);
  writer->CreateLogMutexes(test::UniqueIpcPrefix());
  writer->Resume();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([writer, p] {
      for (int i = 0; i < 500; ++i) {
        writer->AddWiFiRecord(0, static_cast<uint32_t>(p), kLevelERR, std::to_string(i));
      }
    });
  }
  for (auto& t : producers) t.join();
  delete writer;  // terminates, flushes the rest and joins
  const std::string text = Cp1251ToUtf8(test::ReadFile(dir / "WiFiLog.log"));
  int next[4] = {0, 0, 0, 0};
  size_t pos = 0, lines = 0;
  while ((pos = text.find("Прибор:", pos)) != std::string::npos) {
    const int p = std::stoi(text.substr(pos + std::string("Прибор:").size(), 7));
    const size_t tab = text.find('\t', pos);
    const int i = std::stoi(text.substr(tab + 1));
    EXPECT_EQ(i, next[p]) << "producer " << p;
    next[p] = i + 1;
    ++lines;
    ++pos;
  }
  EXPECT_EQ(lines, 2000u);
}

}  // namespace
}  // namespace orbitrace
