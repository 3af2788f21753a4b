// Worker thread class. A thread is created suspended, runs Execute() once resumed, then runs its
// termination handler on the main loop it was given and, when set to free itself, deletes
// itself.
//
// A thread made with a ThreadPool runs on one of the pool's OS threads: when its Execute() has
// ended, the OS thread waits a while for the next Thread of the same stack size instead of
// exiting. A server that starts a thread for every short connection so saves the creation and
// the exit of an OS thread per connection. A thread ID can therefore appear again for a later
// Thread, as thread IDs are reused by the system anyway. A thread made without a pool has an
// OS thread of its own, which ends with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace orbitrace {

class MainLoop;

namespace thread_detail {
struct Worker;
}

// OS threads kept for reuse by the Thread objects made with the pool. The pool must outlive every
// Thread made with it; its destructor ends the OS threads waiting for a next Thread and waits
// until every OS thread it started has let go of it.
class ThreadPool {
 public:
  // At most this many OS threads wait for a next Thread; one that waited this long ends.
  static constexpr size_t kMaxSpareThreads = 64;
  static constexpr uint32_t kSpareLifetimeMs = 10000;

  ThreadPool() = default;
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // OS threads of `stackSize` (as given to the Thread constructor) now waiting for a next
  // Thread.
  size_t SpareThreads(size_t stackSize) const;

 private:
  friend class Thread;
  friend struct thread_detail::Worker;

  // A spare OS thread of `stackSize`, or a new one; reserved for one Thread.
  thread_detail::Worker* Take(size_t stackSize);
  // With mu_ held: the OS thread of a Thread that has ended (or was never resumed) waits for
  // the next one, or is told to end when enough wait already or the pool is going.
  void KeepOrEnd(thread_detail::Worker* w);
  // With mu_ held: a spare OS thread whose wait ran out.
  void RemoveSpare(thread_detail::Worker* w);
  // With mu_ held: an OS thread of the pool has let go of it.
  void Left();

  mutable std::mutex mu_;
  std::condition_variable allLeft_;
  std::vector<thread_detail::Worker*> spares_;
  size_t live_ = 0;  // OS threads started and not yet ended
  bool closing_ = false;
};

class Thread {
 public:
  enum class Priority { Normal, Idle };

  // Creates an OS thread of its own for this thread, suspended. `stackSize` 0 takes the system
  // default. Throws std::system_error when no thread can be created.
  explicit Thread(size_t stackSize = 0);
  // Takes a waiting OS thread of this stack size from `pool`, or creates one there; either way
  // the thread is suspended.
  explicit Thread(ThreadPool& pool, size_t stackSize = 0);
  // A thread that does not free itself must have ended (or never been resumed); the destructor
  // asks it to terminate and waits for it.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Lets a suspended thread run Execute(); later calls do nothing.
  void Resume();
  // Asks Execute() to end; it sees the request through Terminated().
  virtual void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

  void SetFreeOnTerminate(bool value) { freeOnTerminate_.store(value); }
  void SetPriority(Priority p) { priority_.store(p); }
  // Runs `handler` on `loop`'s thread after Execute() has returned, and waits for it there (a
  // loop that has not started yet is waited for). When the loop has stopped, the handler does
  // not run. Set before Resume().
  void SetOnTerminate(MainLoop& loop, std::function<void(Thread&)> handler) {
    onTerminateLoop_ = &loop;
    onTerminate_ = std::move(handler);
  }

  // Waits for a thread that does not free itself to finish.
  void WaitFor();
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // Kernel thread ID (what logs print).
  uint32_t ThreadID() const { return tid_; }

 protected:
  virtual void Execute() = 0;

 private:
  friend struct thread_detail::Worker;
  // Runs on the OS thread once resumed; the object may be gone when it returns. False when the
  // OS thread cannot serve another Thread.
  bool Run();
  // Gives the OS thread back unused (the thread was never resumed); idempotent.
  void ReleaseUnused();
  // Waits until the OS thread no longer uses this object.
  void WaitDone();

  thread_detail::Worker* worker_ = nullptr;
  uint32_t tid_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool resumed_ = false;
  bool done_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> freeOnTerminate_{false};
  std::atomic<Priority> priority_{Priority::Normal};
  MainLoop* onTerminateLoop_ = nullptr;
  std::function<void(Thread&)> onTerminate_;
};

// Stack size for a connection thread: small, so thousands of connections fit.
size_t ConnectionStackSize();

}  // namespace orbitrace
