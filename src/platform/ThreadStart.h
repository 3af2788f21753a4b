// The system-specific part of the worker threads: starting a detached OS thread with a given
// stack size, and lowering the calling thread to idle priority. Used by Thread.cpp only.
#pragma once

#include <cstddef>

namespace orbitrace::thread_detail {

// The stack size to ask the system for: `stackSize` raised to the system's minimum (0 stays 0,
// the system's default).
size_t UsableStackSize(size_t stackSize);

// Starts a detached OS thread running `entry(arg)` with a stack of `stackSize` bytes (0: the
// default). Throws std::system_error naming the call that failed; no thread runs then.
void StartDetachedThread(size_t stackSize, void (*entry)(void*), void* arg);

// Moves the calling thread to the idle priority; a thread that stays at its normal priority
// does the same work, so a failure is ignored.
void SetIdlePriority();

}  // namespace orbitrace::thread_detail
