// Process-level facilities: the executable's path, thread IDs, sleeping, stop signals, the
// service manager's readiness notification, resource limits and leaving the process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orbitrace {

// Full path of the running executable ("" when unknown).
std::string ExecutablePath();
// Whether the standard output is a terminal (a console on Windows): live progress lines are
// drawn only there.
bool StdoutIsTerminal();
// Kernel ID of the calling thread.
uint32_t CurrentThreadId();
void SleepMs(uint32_t ms);

// Blocks SIGTERM and SIGINT in the calling thread (and every thread it creates later) and
// ignores SIGPIPE and SIGXFSZ. Call before any thread is created. Throws std::system_error when
// the signals cannot be blocked. Windows has nothing to block: there it does nothing.
void BlockStopSignals();
// Starts a thread that waits for SIGTERM or SIGINT and calls `onStop` for each one. On Windows
// `onStop` is called for the console's Ctrl+C, Ctrl+Break and close events and for logoff and
// shutdown (a program run from a console; a service is stopped by its service manager).
void StartStopSignalWatcher(std::function<void()> onStop);

// Tells the service manager the service is ready, when NOTIFY_SOCKET is set. No-op otherwise,
// and on Windows, where the service host reports its state itself.
void NotifyServiceReady();
// Tells the service manager a one-line state of the service (systemd shows it in `systemctl
// status`), when NOTIFY_SOCKET is set. No-op otherwise, and on Windows.
void NotifyServiceStatus(std::string_view status);

// Whether the standard error is a stream into the systemd journal (JOURNAL_STREAM names it),
// which reads a "<N>" syslog priority in front of each line. Never on Windows.
bool StandardErrorIsJournal();
// Writes the UTF-8 text `utf8` whole to the standard error, unbuffered; a Windows console gets it
// as UTF-16 so that Cyrillic shows whatever its code page. False when it could not be written
// (no standard error, a closed pipe, a full disk).
bool WriteStandardError(std::string_view utf8);

// Raises the soft limit of open files to the hard limit (Windows has no such limit).
void RaiseOpenFileLimit();

// Lets the threads share a few allocator heaps instead of the many that glibc gives them by
// default (eight per core), unless MALLOC_ARENA_MAX says how many: with a thread per connection,
// what a busy time frees lies scattered across every heap otherwise, and the pages that a few
// lasting blocks keep in each stay resident. Call before any thread starts. Nothing to do on
// Windows, whose process heap is one.
void ShareAllocatorHeaps();

// Hands the memory that the allocator keeps free back to the system, so that the resident size
// falls again after a burst of allocations (glibc keeps freed pages inside its heaps until told).
void ReleaseFreeMemory();

// Ends the process at once with `code`, without running static destructors (worker threads
// may still be running and using process-wide objects).
[[noreturn]] void ExitProcess(int code);

}  // namespace orbitrace
