// The load of one simulator run: a thread per simulated device uploading blocks and waiting for
// each acknowledgement, a few threads that hold many idle identified connections, and one that
// trickles bytes over slow connections.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/Socket.h"
#include "tools/RecordVerifier.h"
#include "tools/SimOptions.h"
#include "tools/SimReport.h"

namespace orbitrace::tools {

struct SimTimeouts {
  uint32_t connectMs = 10000;
  uint32_t replyMs = 30000;
  uint32_t retryPauseMs = 200;  // after a failed attempt, before the next
};

class DeviceSimulator {
 public:
  // Idle connections are shared out over at most this many threads.
  static constexpr uint32_t kMaxIdleWorkers = 8;
  // A device that failed this many attempts in a row gives up (without --retry-for).
  static constexpr uint32_t kMaxFailuresInARow = 3;
  // The identification of every device and idle connection ends after this long at most.
  static constexpr uint32_t kIdentifyPhaseLimitMs = 120000;

  DeviceSimulator(const SimOptions& options, uint32_t runId, SimTimeouts timeouts = {});
  DeviceSimulator(const DeviceSimulator&) = delete;
  DeviceSimulator& operator=(const DeviceSimulator&) = delete;

  // Runs the load to its end and returns: first every device and idle connection connects and
  // identifies (slow connections start too), then the devices upload their blocks (until the
  // duration is over, or each has sent its blocks), then every idle connection uploads one
  // block. `onTick` runs on the calling thread about every 100 ms meanwhile (the live line);
  // `onReady` once every device and idle connection has identified. Throws std::system_error
  // when a thread cannot be started.
  void Run(const std::function<void()>& onTick, const std::function<void()>& onReady);

  SimCounters& Counters() { return counters_; }
  const SimCounters& Counters() const { return counters_; }
  // Seconds of uploading: while the devices upload, so far (0 before); afterwards, until the
  // last device finished (the idle connections' final blocks are not part of it).
  double ElapsedSeconds() const;
  bool Uploading() const { return loadStarted_.load(); }
  // The acknowledged blocks (devices and idle connections), for the verification.
  std::vector<AckedBlock> AckedBlocks() const;
  uint32_t RunId() const { return runId_; }

 private:
  void DeviceLoop(uint32_t serial);
  void IdleWorker(uint32_t first, uint32_t end);
  void SlowWorker();

  // Connects, sending the PROXY header first when the run names a client address; an invalid
  // Socket (the failure counted) when that failed.
  Socket Connect();
  // Connects and identifies; false (the failure counted) when the device was not accepted.
  bool ConnectAndIdentify(Socket& socket, uint32_t serial);
  // Sends one block and waits for its acknowledgement; true when acknowledged. `number` is the
  // device's next record number and advances by the block's records either way. `latencies` is
  // a device's list: its acknowledgements count as acks (the caller counts its messages); null
  // for an idle connection's final block, which is counted apart.
  bool SendBlock(Socket& socket, uint32_t serial, uint32_t& number, std::vector<double>* latencies,
                 std::vector<AckedBlock>& acked);
  // Sends "FINISH" (the device's goodbye) and closes.
  static void Finish(Socket& socket);
  // Sleeps `ms`, or less when the devices are told to stop.
  void Pause(uint32_t ms) const;
  void KeepBlocks(std::vector<AckedBlock>& blocks);

  const SimOptions& options_;
  const uint32_t runId_;
  const SimTimeouts timeouts_;
  const std::array<char, 8> password_;
  SimCounters counters_;
  // The run has two phases: every device and idle connection identifies, then the devices
  // upload. start_ is the start of the uploads, set before loadStarted_.
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> loadStarted_{false};
  std::atomic<bool> stopIdentifying_{false};  // the first phase took too long
  std::atomic<uint32_t> devicesAttempted_{0};
  std::atomic<uint32_t> idleAttempted_{0};
  std::atomic<int64_t> devicesEndNs_{0};  // since start_, the latest device end
  std::atomic<bool> stopDevices_{false};  // the duration is over
  std::atomic<bool> runEnded_{false};     // idle connections upload, slow ones stop
  std::atomic<int64_t> endNs_{-1};
  std::atomic<uint64_t> connections_{0};  // opened so far: each PROXY header's source port
  mutable std::mutex blocksMu_;
  std::vector<AckedBlock> acked_;
};

}  // namespace orbitrace::tools
