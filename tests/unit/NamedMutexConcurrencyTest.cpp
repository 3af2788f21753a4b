#include <gtest/gtest.h>

#include <thread>
#ifdef _WIN32
#include <future>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "TestSupport.h"
#include "platform/NamedMutex.h"

namespace orbitrace {
namespace {

class NamedMutexConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { NamedMutex::Remove(prefix_, kName); }
  void TearDown() override { NamedMutex::Remove(prefix_, kName); }

#ifdef _WIN32
  // Windows mutexes are owned by threads, and a thread that ends holding one abandons it as a
  // process would: the other owner is a thread with a handle of its own that takes the mutex,
  // reports, then either waits for the word before releasing it or ends holding it.
  class Holder {
   public:
    Holder(const std::string& prefix, bool dieHolding) {
      std::promise<bool> took;
      std::future<bool> reported = took.get_future();
      std::shared_future<void> word = release_.get_future().share();
      thread_ = std::thread([prefix, dieHolding, word, took = std::move(took)]() mutable {
        auto m = NamedMutex::Create(prefix, kName);
        const bool got = m && m->Wait(1000) == WaitResult::Acquired;
        took.set_value(got);
        if (!got || dieHolding) return;
        word.wait();
        m->Release();
      });
      EXPECT_TRUE(reported.get());
    }
    // Lets a waiting holder release the mutex; returns once the holder has ended.
    void Finish() {
      release_.set_value();
      thread_.join();
    }

   private:
    std::promise<void> release_;
    std::thread thread_;
  };
#else
  // Runs a child process that takes the mutex, reports through a pipe, then either waits for
  // the parent's word before releasing it or dies holding it.
  class Holder {
   public:
    Holder(const std::string& prefix, bool dieHolding) : dieHolding_(dieHolding) {
      int up[2], down[2];
      EXPECT_EQ(pipe(up), 0);
      EXPECT_EQ(pipe(down), 0);
      pid_ = fork();
      if (pid_ == 0) {
        auto m = NamedMutex::Create(prefix, kName);
        const bool got = m && m->Wait(1000) == WaitResult::Acquired;
        char c = got ? 'y' : 'n';
        if (write(up[1], &c, 1) != 1) _exit(3);
        if (dieHolding) _exit(0);
        if (read(down[0], &c, 1) != 1) _exit(4);
        m->Release();
        _exit(0);
      }
      char c = 0;
      EXPECT_EQ(read(up[0], &c, 1), 1);
      EXPECT_EQ(c, 'y');
      close(up[0]);
      close(up[1]);
      close(down[0]);
      toChild_ = down[1];
    }
    // Lets a waiting holder release the mutex; returns once the holder has ended.
    void Finish() {
      if (!dieHolding_) {
        EXPECT_EQ(write(toChild_, "x", 1), 1);
      }
      close(toChild_);
      waitpid(pid_, nullptr, 0);
    }

   private:
    const bool dieHolding_;
    pid_t pid_ = -1;
    int toChild_ = -1;
  };
#endif

  static constexpr const char* kName = "NamedMutexTest";
  // Taken in this process: a forked holder has a process ID of its own.
  const std::string prefix_ = test::UniqueIpcPrefix();
};

TEST_F(NamedMutexConcurrencyTest, TimedWaitFailsWhileAnotherProcessHoldsIt) {
  auto m = NamedMutex::Create(prefix_, kName);
  ASSERT_TRUE(m);
  Holder holder(prefix_, false);
  EXPECT_EQ(m->Wait(100), WaitResult::Timeout);
  holder.Finish();
  EXPECT_EQ(m->Wait(1000), WaitResult::Acquired);
  m->Release();
}

TEST_F(NamedMutexConcurrencyTest, OwnerThatDiedLeavesItUsable) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not model a timed lock that returns EOWNERDEAD";
#endif
  auto m = NamedMutex::Create(prefix_, kName);
  ASSERT_TRUE(m);
  Holder holder(prefix_, true);
  holder.Finish();
  // The wait that finds the dead owner counts as failed and leaves the mutex free.
  EXPECT_EQ(m->Wait(1000), WaitResult::Abandoned);
  EXPECT_EQ(m->Wait(1000), WaitResult::Acquired);
  m->Release();
  // Another thread can take it now: it is not left held.
  std::thread([&] {
    auto other = NamedMutex::Create(prefix_, kName);
    EXPECT_TRUE(WaitAcquired(other.get(), 1000));
    other->Release();
  }).join();
}

TEST_F(NamedMutexConcurrencyTest, RecursiveWithinAThreadExclusiveAcrossThreads) {
  auto m = NamedMutex::Create(prefix_, kName);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->Wait(100), WaitResult::Acquired);
  ASSERT_EQ(m->Wait(100), WaitResult::Acquired);
  m->Release();
  std::thread([&] { EXPECT_EQ(m->Wait(50), WaitResult::Timeout); }).join();
  m->Release();
  std::thread([&] {
    EXPECT_EQ(m->Wait(50), WaitResult::Acquired);
    m->Release();
  }).join();
  EXPECT_FALSE(WaitAcquired(nullptr, 10));
}

}  // namespace
}  // namespace orbitrace
