#include <memory>

#include "platform/OsError.h"
#include "platform/ThreadStart.h"
#include "platform/win32/WinApi.h"

namespace orbitrace::thread_detail {

namespace {

struct Start {
  void (*entry)(void*);
  void* arg;
};

DWORD WINAPI Trampoline(void* p) {
  const std::unique_ptr<Start> start(static_cast<Start*>(p));
  start->entry(start->arg);
  return 0;
}

}  // namespace

size_t UsableStackSize(size_t stackSize) {
  // The system rounds a reservation up to its allocation granularity itself.
  return stackSize;
}

void StartDetachedThread(size_t stackSize, void (*entry)(void*), void* arg) {
  auto start = std::make_unique<Start>(Start{entry, arg});
  // The size is the reservation of address space; only the pages in use are committed, so a
  // thousand connection threads cost little memory.
  const HANDLE thread =
      CreateThread(nullptr, stackSize, &Trampoline, start.get(),
                   stackSize != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  if (thread == nullptr) {
    OsError error = OsError::Capture();
    if (error.ok()) error = OsError::FromCode(ERROR_NOT_ENOUGH_MEMORY);
    error.ThrowIfFailed("CreateThread");
  }
  static_cast<void>(start.release());  // the new thread owns it now
  CloseHandle(thread);                 // detached: nobody waits for the thread's handle
}

void SetIdlePriority() {
  // Ignored on purpose: a thread left at its normal priority does the same work.
  static_cast<void>(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE));
}

}  // namespace orbitrace::thread_detail
