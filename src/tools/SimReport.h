// The simulator's figures: counters the device threads update while the run goes on, latency
// percentiles, and the summary at the end as text or as one JSON object.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orbitrace::tools {

// Error kinds, as the summary names them.
inline constexpr char kErrorConnect[] = "connect";
inline constexpr char kErrorTimeout[] = "timeout";
inline constexpr char kErrorClosed[] = "closed";
inline constexpr char kErrorBadReply[] = "bad_reply";
// A device that failed this many times in a row stops and leaves its further blocks unsent.
inline constexpr char kErrorGaveUp[] = "gave_up";

// Shared by every thread of a run.
class SimCounters {
 public:
  std::atomic<uint64_t> messages{0};        // blocks the devices tried to deliver
  std::atomic<uint64_t> acks{0};            // of those, acknowledged
  std::atomic<uint64_t> identified{0};      // devices that identified at least once
  std::atomic<uint64_t> idleHeld{0};        // idle connections identified and held
  std::atomic<uint64_t> idleAckedAfter{0};  // idle connections whose final block was acknowledged
  std::atomic<uint64_t> slowOpened{0};      // slow connections opened
  std::atomic<uint64_t> slowClosed{0};      // of those, closed by the server
  std::atomic<uint64_t> problems{0};        // rejects and errors together
  std::atomic<uint64_t> rejected{0};        // replies other than the acknowledgement
  std::atomic<uint64_t> errored{0};         // connects, sends or replies that failed
  std::atomic<uint64_t> inFlight{0};        // blocks sent and not yet answered

  void AddReject(const std::string& text);
  void AddError(const char* kind);
  // Latencies of acknowledged blocks in milliseconds; a thread hands over its own list once.
  void AddLatencies(const std::vector<double>& ms);

  std::map<std::string, uint64_t> Rejects() const;
  std::map<std::string, uint64_t> Errors() const;
  std::vector<double> TakeLatencies();

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> rejects_;
  std::map<std::string, uint64_t> errors_;
  std::vector<double> latencies_;
};

struct LatencySummary {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};
// Nearest-rank percentile of `sorted` (ascending): the smallest value that at least `percent`
// of the values do not exceed. 0 for an empty list.
double Percentile(const std::vector<double>& sorted, double percent);
LatencySummary SummarizeLatencies(std::vector<double> ms);

struct VerifyCounts {
  uint64_t checked = 0;  // acknowledged records looked for
  uint64_t missing = 0;  // of those, in no week file
  uint64_t doubled = 0;  // of those, more than once
};

struct SlowCounts {
  uint64_t opened = 0;
  uint64_t closedByServer = 0;
};

struct SimSummary {
  uint64_t messages = 0;
  uint64_t acks = 0;
  std::map<std::string, uint64_t> rejects;
  std::map<std::string, uint64_t> errors;
  double elapsedS = 0;
  LatencySummary latency;
  uint64_t devicesWanted = 0;
  uint64_t devicesIdentified = 0;  // devices that identified at least once
  uint64_t idleWanted = 0;
  uint64_t idleHeld = 0;
  uint64_t idleAckedAfter = 0;
  std::optional<SlowCounts> slow;      // with slow connections only
  std::optional<VerifyCounts> verify;  // when the run was verified

  double AcksPerSecond() const { return elapsedS > 0 ? static_cast<double>(acks) / elapsedS : 0; }
  // Every block and every idle connection's final block acknowledged, every device identified
  // and none gave up, and the verification (when made) found every record once. Refusals and
  // errors of attempts whose block was acknowledged later (sent again) do not fail a run.
  bool Passed() const;
};

// One JSON object on one line, opening with "result": "passed" or "failed".
std::string SummaryJson(const SimSummary& s);
// A few lines for people.
std::string SummaryText(const SimSummary& s);

}  // namespace orbitrace::tools
