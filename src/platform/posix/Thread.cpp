#include <pthread.h>
#include <sched.h>

#include <memory>

#include "platform/OsError.h"
#include "platform/ThreadStart.h"

namespace orbitrace::thread_detail {

namespace {

struct Start {
  void (*entry)(void*);
  void* arg;
};

void* Trampoline(void* p) {
  const std::unique_ptr<Start> start(static_cast<Start*>(p));
  start->entry(start->arg);
  return nullptr;
}

}  // namespace

size_t UsableStackSize(size_t stackSize) {
  if (stackSize != 0 && stackSize < static_cast<size_t>(PTHREAD_STACK_MIN))
    return PTHREAD_STACK_MIN;
  return stackSize;
}

void StartDetachedThread(size_t stackSize, void (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  OsError::FromCode(pthread_attr_init(&attr)).ThrowIfFailed("pthread_attr_init");
  struct AttrGuard {
    pthread_attr_t& attr;
    // Fails only for an attribute object that was never initialised.
    ~AttrGuard() { static_cast<void>(pthread_attr_destroy(&attr)); }
  } guard{attr};
  OsError::FromCode(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED))
      .ThrowIfFailed("pthread_attr_setdetachstate");
  if (stackSize != 0) {
    OsError::FromCode(pthread_attr_setstacksize(&attr, stackSize))
        .ThrowIfFailed("pthread_attr_setstacksize");
  }
  auto start = std::make_unique<Start>(Start{entry, arg});
  pthread_t handle;
  OsError::FromCode(pthread_create(&handle, &attr, &Trampoline, start.get()))
      .ThrowIfFailed("pthread_create");
  static_cast<void>(start.release());  // the new thread owns it now
}

void SetIdlePriority() {
  sched_param param{};
  // Ignored on purpose: a thread left at its normal priority does the same work.
  static_cast<void>(pthread_setschedparam(pthread_self(), SCHED_IDLE, &param));
}

}  // namespace orbitrace::thread_detail
