// The server's live counters and gauges, and their rendering in the Prometheus text format.
// Every counting site is one relaxed atomic operation; a scrape only reads them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ProcessStats.h"

namespace orbitrace {

// A value that only grows.
class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down, or is set.
class Gauge {
 public:
  void Inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  void Dec() { value_.fetch_sub(1, std::memory_order_relaxed); }
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Counts one open connection in `gauge` for as long as it lives.
class OpenConnection {
 public:
  explicit OpenConnection(Gauge& gauge) : gauge_(gauge) { gauge_.Inc(); }
  ~OpenConnection() { gauge_.Dec(); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  Gauge& gauge_;
};

// Measures a rebuild from its construction on.
class RebuildTimer {
 public:
  uint64_t Ns() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start_)
                                     .count());
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// One TCP port's connections.
struct PortMetrics {
  // 1 while the port is bound and listening, 0 otherwise.
  Gauge listening;
  Counter accepted;
  Gauge open;
  // Clients closed at once because no connection thread could be made for them.
  Counter refusedNoThread;
  // Clients closed without being served because the PROXY protocol is on and they came from
  // an address outside ProxyFrom or did not start with a valid header in time.
  Counter refusedProxy;
  // Clients closed at their start because their source held as many unauthenticated
  // connections as it may.
  Counter refusedUnauthenticated;
  // Password checks that failed (every one, repeats included).
  Counter passwordFailures;
  // Password checks that waited for their source's turn, and those refused unchecked because
  // of a penalty of their source or of their device.
  Counter checksDelayed;
  Counter refusedBySource;
  Counter refusedByDevice;
};

// Why a WiFi message was refused.
enum class WiFiReject : uint8_t { NotServed, BadPassword, Checksum, Header, Penalty };
inline constexpr size_t kWiFiRejectCount = 5;

// Why a dispatcher element was left out of the answer.
enum class DispRefusal : uint8_t {
  NotServed,    // not in the device list
  NoFolder,     // no device folder
  BadPassword,  // the password differs, or none can be read
  NoFiles,      // no file to serve
  NoPosition,   // no usable last position
  Failed,       // an error while checking
  Penalty,      // the password was not checked: its source or its device is under a penalty
};
inline constexpr size_t kDispRefusalCount = 7;

// The step at which an upload could not be stored in its device file.
enum class WriteFailure : uint8_t {
  Locked,   // another holder had the file open and kept writers out
  Open,     // the file could not be opened or created for any other reason
  Read,     // the file's last bytes could not be read back for the repeat check
  CutBack,  // the torn end of a week file could not be cut off
  Write,    // the append itself failed (disk full, file size limit, I/O error)
  Sync,     // with SyncWrites: the bytes or the file's name could not be made durable
};
inline constexpr size_t kWriteFailureCount = 6;

// The device lists that are rebuilt from operator files.
enum class RegistryList : uint8_t { Devices, Passwords };
inline constexpr size_t kRegistryListCount = 2;

// The WiFi commands and dispatcher request types of the protocols, each counted on its own.
inline constexpr size_t kWiFiCommandSlots = 8;
inline constexpr size_t kDispRequestSlots = 6;
// The slot of a command or request type; kNoSlot for a value the protocol does not know.
inline constexpr size_t kNoSlot = SIZE_MAX;

class Metrics {
 public:
  PortMetrics dispatcherPort;
  PortMetrics wifiPort;
  // Sources and devices under a password-guessing penalty, as the last sweep found them.
  Gauge penaltySources;
  Gauge penaltyDevices;

  // WiFi: messages whose header was taken, by command (an unknown command is not counted).
  void CountWiFiMessage(uint8_t command) { Slot(wifiMessages_, WiFiCommandSlot(command)).Inc(); }
  void CountWiFiReject(WiFiReject reason) { wifiRejects_[static_cast<size_t>(reason)].Inc(); }
  // An identification accepted (DEVICE_ACCEPT).
  void CountWiFiAccept() { wifiAcks_.Inc(); }
  // A block of `bytes` appended to a device file and acknowledged.
  void CountWiFiStored(uint64_t bytes) {
    wifiAcks_.Inc();
    wifiStoredBytes_.Inc(bytes);
  }
  // An upload that was not stored (nor acknowledged) because its device file failed at `step`.
  void CountWriteFailure(WriteFailure step) { writeFailures_[static_cast<size_t>(step)].Inc(); }

  // Dispatcher: complete requests, by type (an unknown type is not counted).
  void CountDispRequest(uint16_t type) { Slot(dispRequests_, DispRequestSlot(type)).Inc(); }
  void CountDispRefusal(DispRefusal why) { dispRefusals_[static_cast<size_t>(why)].Inc(); }
  // An answer of `bytes` sent whole.
  void CountDispAnswer(uint64_t bytes) { dispAnswerBytes_.Inc(bytes); }
  // An answer that had to leave out or shorten file pieces to stay within the answer limit.
  void CountDispAnswerCut() { dispAnswersCut_.Inc(); }

  // Registry: a rebuild of `list` that put `entries` entries in place, taking `nanoseconds`.
  // The list is up to date again.
  void CountRebuild(RegistryList list, size_t entries, uint64_t nanoseconds);
  // A rebuild of `list` that was asked for and put nothing in place (it failed, was cancelled
  // or could not start): the list in force stays older than its files until the next
  // CountRebuild.
  void CountRebuildFailure(RegistryList list) { rebuildFailures_[static_cast<size_t>(list)].Inc(); }
  // The entries `list` had after its last rebuild.
  int64_t Listed(RegistryList list) const { return listed_[static_cast<size_t>(list)].Value(); }

  // Log writer: a record dropped because its channel's mutex could not be had.
  void CountLogLineDropped() { logLinesDropped_.Inc(); }

  // The whole text of a scrape: every metric with its HELP and TYPE lines, then the process
  // figures of `process` (left out when unknown).
  std::string Render(const ProcessStats& process) const;

  static size_t WiFiCommandSlot(uint8_t command);
  static size_t DispRequestSlot(uint16_t type);

 private:
  // The counter of `slot`, or one nobody reads for kNoSlot.
  template <size_t N>
  Counter& Slot(std::array<Counter, N>& counters, size_t slot) {
    return slot < N ? counters[slot] : uncounted_;
  }

  Counter uncounted_;
  std::array<Counter, kWiFiCommandSlots> wifiMessages_;
  std::array<Counter, kWiFiRejectCount> wifiRejects_;
  Counter wifiAcks_;
  Counter wifiStoredBytes_;
  std::array<Counter, kWriteFailureCount> writeFailures_;
  std::array<Counter, kDispRequestSlots> dispRequests_;
  std::array<Counter, kDispRefusalCount> dispRefusals_;
  Counter dispAnswerBytes_;
  Counter dispAnswersCut_;
  std::array<Gauge, kRegistryListCount> listed_;
  std::array<Counter, kRegistryListCount> rebuilds_;
  std::array<std::atomic<uint64_t>, kRegistryListCount> lastRebuildNs_{};
  std::array<Counter, kRegistryListCount> rebuildFailures_;
  // The failures counted when the last rebuild was put in place: the list is stale while the
  // failure count differs.
  std::array<std::atomic<uint64_t>, kRegistryListCount> failuresAtRebuild_{};
  Counter logLinesDropped_;
};

// The content type of the rendered text.
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace orbitrace
