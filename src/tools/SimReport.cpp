#include "tools/SimReport.h"

#include <algorithm>
#include <cmath>

#include "tools/Json.h"

namespace orbitrace::tools {

namespace {

std::string JsonCounts(const std::map<std::string, uint64_t>& counts) {
  std::string out = "{";
  for (const auto& [key, n] : counts) {
    if (out.size() > 1) out += ",";
    out += JsonString(key) + ":" + std::to_string(n);
  }
  return out + "}";
}

std::string TextCounts(const std::map<std::string, uint64_t>& counts) {
  if (counts.empty()) return "none";
  std::string out;
  for (const auto& [key, n] : counts) {
    if (!out.empty()) out += ", ";
    out += "\"" + key + "\" " + std::to_string(n);
  }
  return out;
}

}  // namespace

void SimCounters::AddReject(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  ++rejects_[text];
  ++rejected;
  ++problems;
}

void SimCounters::AddError(const char* kind) {
  std::lock_guard<std::mutex> lock(mu_);
  ++errors_[kind];
  ++errored;
  ++problems;
}

void SimCounters::AddLatencies(const std::vector<double>& ms) {
  std::lock_guard<std::mutex> lock(mu_);
  latencies_.insert(latencies_.end(), ms.begin(), ms.end());
}

std::map<std::string, uint64_t> SimCounters::Rejects() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rejects_;
}

std::map<std::string, uint64_t> SimCounters::Errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}

std::vector<double> SimCounters::TakeLatencies() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::move(latencies_);
}

double Percentile(const std::vector<double>& sorted, double percent) {
  if (sorted.empty()) return 0;
  const double rank = std::ceil(percent / 100.0 * static_cast<double>(sorted.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

LatencySummary SummarizeLatencies(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  LatencySummary s;
  s.p50 = Percentile(ms, 50);
  s.p90 = Percentile(ms, 90);
  s.p99 = Percentile(ms, 99);
  s.max = ms.empty() ? 0 : ms.back();
  return s;
}

bool SimSummary::Passed() const {
  const bool verified = !verify || (verify->missing == 0 && verify->doubled == 0);
  return acks == messages && devicesIdentified == devicesWanted &&
         errors.count(kErrorGaveUp) == 0 && idleHeld == idleWanted &&
         idleAckedAfter == idleWanted && verified;
}

std::string SummaryJson(const SimSummary& s) {
  std::string out =
      std::string("{\"result\":") + (s.Passed() ? "\"passed\"" : "\"failed\"") +
      ",\"messages\":" + std::to_string(s.messages) + ",\"acks\":" + std::to_string(s.acks) +
      ",\"rejects\":" + JsonCounts(s.rejects) + ",\"errors\":" + JsonCounts(s.errors) +
      ",\"elapsed_s\":" + FixedNumber(s.elapsedS, 3) +
      ",\"acks_per_s\":" + FixedNumber(s.AcksPerSecond(), 1) +
      ",\"latency_ms\":{\"p50\":" + FixedNumber(s.latency.p50, 3) +
      ",\"p90\":" + FixedNumber(s.latency.p90, 3) + ",\"p99\":" + FixedNumber(s.latency.p99, 3) +
      ",\"max\":" + FixedNumber(s.latency.max, 3) +
      "},\"idle\":{\"held\":" + std::to_string(s.idleHeld) +
      ",\"acked_after\":" + std::to_string(s.idleAckedAfter) + "}";
  if (s.slow) {
    out += ",\"slow\":{\"opened\":" + std::to_string(s.slow->opened) +
           ",\"closed_by_server\":" + std::to_string(s.slow->closedByServer) + "}";
  }
  if (s.verify) {
    out += ",\"verify\":{\"checked\":" + std::to_string(s.verify->checked) +
           ",\"missing\":" + std::to_string(s.verify->missing) +
           ",\"doubled\":" + std::to_string(s.verify->doubled) + "}";
  }
  return out + "}";
}

std::string SummaryText(const SimSummary& s) {
  std::string out = "messages " + std::to_string(s.messages) + ", acknowledged " +
                    std::to_string(s.acks) + " in " + FixedNumber(s.elapsedS, 3) + " s (" +
                    FixedNumber(s.AcksPerSecond(), 1) + " acks/s)\n";
  out += "latency ms: p50 " + FixedNumber(s.latency.p50, 3) + ", p90 " +
         FixedNumber(s.latency.p90, 3) + ", p99 " + FixedNumber(s.latency.p99, 3) + ", max " +
         FixedNumber(s.latency.max, 3) + "\n";
  out += "rejects: " + TextCounts(s.rejects) + "\n";
  out += "errors: " + TextCounts(s.errors) + "\n";
  if (s.idleWanted > 0) {
    out += "idle connections: " + std::to_string(s.idleHeld) + " of " +
           std::to_string(s.idleWanted) + " held, " + std::to_string(s.idleAckedAfter) +
           " acknowledged afterwards\n";
  }
  if (s.slow) {
    out += "slow connections: " + std::to_string(s.slow->opened) + " opened, " +
           std::to_string(s.slow->closedByServer) + " closed by the server\n";
  }
  if (s.verify) {
    out += "verify: " + std::to_string(s.verify->checked) + " records checked, " +
           std::to_string(s.verify->missing) + " missing, " + std::to_string(s.verify->doubled) +
           " doubled\n";
  }
  out += s.Passed() ? "result: passed\n" : "result: FAILED\n";
  return out;
}

}  // namespace orbitrace::tools
