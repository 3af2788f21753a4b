#include "platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/Process.h"
#include "platform/ThreadStart.h"

#ifndef ORBITRACE_STACK_SCALE
#define ORBITRACE_STACK_SCALE 1
#endif

namespace orbitrace {

size_t ConnectionStackSize() {
  return size_t{256} * 1024 * ORBITRACE_STACK_SCALE;
}

namespace {

constexpr auto kSpareLifetime = std::chrono::milliseconds(ThreadPool::kSpareLifetimeMs);

// The Thread whose Run() the calling OS thread is in, so that a thread freeing itself at the
// end of Run() does not wait for itself in the destructor.
thread_local const Thread* currentThread = nullptr;

// A spare thread that retires unused marks the end of a busier time, whose freed memory goes
// back to the system then: at most once a second, however many spares retire together. A spare
// that retires within a second of the last release waits out the rest of that second and
// releases again, unless another one waits already: the memory of the last spares of a busy
// time goes back too, not only that of the first. (The retiring thread has left its pool; its
// wait holds up nothing.)
void ReleaseMemoryAfterBusyTime() {
  static std::atomic<int64_t> lastMs{0};
  static std::atomic<bool> waiting{false};
  auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const int64_t now = nowMs();
  int64_t last = lastMs.load();
  if ((last == 0 || now - last >= 1000) && lastMs.compare_exchange_strong(last, now)) {
    ReleaseFreeMemory();
    return;
  }
  // `last` is the latest release now: less than a second ago.
  if (waiting.exchange(true)) return;
  const int64_t rest = std::clamp<int64_t>(1000 - (now - last), 0, 1000);
  SleepMs(static_cast<uint32_t>(rest));
  lastMs.store(nowMs());
  waiting.store(false);
  ReleaseFreeMemory();
}

}  // namespace

namespace thread_detail {

// One OS thread. Its fields are guarded by its pool's mutex, or by a mutex of its own when it
// belongs to no pool.
struct Worker {
  Worker(ThreadPool* p, size_t size) : pool(p), stackSize(size) {}

  static void Entry(void* arg) { static_cast<Worker*>(arg)->Main(); }
  void Main();
  // A new OS thread for `pool` (or for one Thread when null), running and reserved.
  static Worker* Spawn(ThreadPool* pool, size_t stackSize);
  static void Start(Worker* w, Thread* t);
  // A reserved OS thread that got no Thread to run goes back to its pool's spares, or ends.
  static void GiveBack(Worker* w);
  std::mutex& Mutex() { return pool != nullptr ? pool->mu_ : ownMutex; }

  ThreadPool* const pool;  // null: the OS thread ends with its one Thread
  const size_t stackSize;
  std::mutex ownMutex;
  uint32_t tid = 0;
  bool started = false;
  bool spare = false;  // in the pool's spare list, waiting for a Thread
  bool exit = false;   // told to end without a job
  Thread* job = nullptr;
  std::condition_variable cv;
  // Who still uses this object: the OS thread itself, plus a Start() that is about to notify
  // it. The last one to let go frees it.
  std::atomic<int> holds{1};
  void Release() {
    if (holds.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

Worker* Worker::Spawn(ThreadPool* pool, size_t stackSize) {
  auto* w = new Worker(pool, stackSize);
  if (pool != nullptr) {
    std::lock_guard<std::mutex> lock(pool->mu_);
    ++pool->live_;
  }
  try {
    StartDetachedThread(stackSize, &Worker::Entry, w);
  } catch (const std::system_error&) {
    if (pool != nullptr) {
      std::lock_guard<std::mutex> lock(pool->mu_);
      pool->Left();
    }
    delete w;
    throw;
  }
  std::unique_lock<std::mutex> lock(w->Mutex());
  w->cv.wait(lock, [w] { return w->started; });
  return w;
}

void Worker::Start(Worker* w, Thread* t) {
  {
    std::lock_guard<std::mutex> lock(w->Mutex());
    w->job = t;
    // Once the lock is released the thread may run the job, end and let go of `w`: this hold
    // keeps `w` until it has been notified.
    w->holds.fetch_add(1, std::memory_order_relaxed);
  }
  // Notified after the lock is released, so that the woken thread does not at once wait again
  // for the lock that the notifier still holds (two more system calls and a context switch for
  // every connection).
  w->cv.notify_all();
  w->Release();
}

void Worker::GiveBack(Worker* w) {
  std::lock_guard<std::mutex> lock(w->Mutex());
  if (w->pool != nullptr) {
    w->pool->KeepOrEnd(w);
  } else {
    w->exit = true;
  }
  w->cv.notify_all();
}

void Worker::Main() {
  std::unique_lock<std::mutex> lock(Mutex());
  tid = CurrentThreadId();
  started = true;
  cv.notify_all();
  bool retired = false;  // a spare that was not needed for its whole lifetime
  for (;;) {
    while (job == nullptr && !exit) {
      if (!spare) {
        cv.wait(lock);  // reserved: the Thread is resumed or given back
      } else if (cv.wait_for(lock, kSpareLifetime) == std::cv_status::timeout && spare &&
                 job == nullptr) {
        pool->RemoveSpare(this);
        exit = true;
        retired = true;
      }
    }
    if (exit) break;
    Thread* t = job;
    job = nullptr;
    lock.unlock();
    const bool reusable = t->Run();  // `t` may be gone now
    lock.lock();
    if (!reusable || pool == nullptr) break;
    pool->KeepOrEnd(this);
  }
  if (pool != nullptr) pool->Left();  // the pool may be gone once the lock is released
  lock.unlock();
  if (retired) ReleaseMemoryAfterBusyTime();
  Release();
}

}  // namespace thread_detail

ThreadPool::~ThreadPool() {
  std::unique_lock<std::mutex> lock(mu_);
  closing_ = true;
  for (thread_detail::Worker* w : spares_) {
    w->spare = false;
    w->exit = true;
    w->cv.notify_all();
  }
  spares_.clear();
  allLeft_.wait(lock, [this] { return live_ == 0; });
}

thread_detail::Worker* ThreadPool::Take(size_t stackSize) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = spares_.rbegin(); it != spares_.rend(); ++it) {
      if ((*it)->stackSize != stackSize) continue;
      thread_detail::Worker* w = *it;
      spares_.erase(std::next(it).base());
      w->spare = false;
      return w;
    }
  }
  return thread_detail::Worker::Spawn(this, stackSize);
}

void ThreadPool::KeepOrEnd(thread_detail::Worker* w) {
  if (closing_ || spares_.size() >= kMaxSpareThreads) {
    w->exit = true;
    return;
  }
  w->spare = true;
  spares_.push_back(w);
}

void ThreadPool::RemoveSpare(thread_detail::Worker* w) {
  spares_.erase(std::find(spares_.begin(), spares_.end(), w));
}

void ThreadPool::Left() {
  --live_;
  allLeft_.notify_all();
}

size_t ThreadPool::SpareThreads(size_t stackSize) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(
      std::count_if(spares_.begin(), spares_.end(),
                    [&](const thread_detail::Worker* w) { return w->stackSize == stackSize; }));
}

Thread::Thread(size_t stackSize)
    : worker_(thread_detail::Worker::Spawn(nullptr, thread_detail::UsableStackSize(stackSize))) {
  tid_ = worker_->tid;
}

Thread::Thread(ThreadPool& pool, size_t stackSize)
    : worker_(pool.Take(thread_detail::UsableStackSize(stackSize))) {
  tid_ = worker_->tid;
}

Thread::~Thread() {
  if (currentThread == this) return;  // freeing itself at the end of Run()
  terminated_.store(true, std::memory_order_release);
  ReleaseUnused();
  WaitDone();
}

bool Thread::Run() {
  currentThread = this;
  // On Linux a thread cannot leave the idle scheduling class without privileges, so its OS
  // thread ends with it instead of serving another Thread (on every system alike, so that a
  // pool behaves the same everywhere).
  const bool idle = priority_.load() == Priority::Idle;
  if (idle) thread_detail::SetIdlePriority();
  try {
    Execute();
  } catch (...) {
    // Thread bodies catch and log their own exceptions; nothing may escape a thread.
  }
  finished_.store(true, std::memory_order_release);
  if (onTerminate_) {
    onTerminateLoop_->Send([this] { onTerminate_(*this); });
  }
  if (freeOnTerminate_.load()) {
    delete this;
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  currentThread = nullptr;
  return !idle;
}

void Thread::Resume() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (resumed_ || done_) return;
    resumed_ = true;
  }
  // Not under the lock: a thread that frees itself may be gone before Start() returns.
  thread_detail::Worker::Start(worker_, this);
}

void Thread::ReleaseUnused() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (resumed_ || done_) return;
    done_ = true;
  }
  thread_detail::Worker::GiveBack(worker_);
}

void Thread::WaitDone() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

void Thread::Terminate() {
  terminated_.store(true, std::memory_order_release);
}

void Thread::WaitFor() {
  if (freeOnTerminate_.load() || currentThread == this) return;
  ReleaseUnused();
  WaitDone();
}

}  // namespace orbitrace
