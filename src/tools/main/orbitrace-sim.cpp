// orbitrace-sim: simulated WiFi devices that upload records to the server and check that every
// acknowledged record was stored once; also writes the device list that makes the server serve
// them, and holds idle or slow connections against it. "guess" plays an attacker who tries
// passwords for one device.
#include <cstdio>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "tools/AtgWriter.h"
#include "tools/DeviceSimulator.h"
#include "tools/Guesser.h"
#include "tools/PositionWriter.h"
#include "tools/ProgressLine.h"
#include "tools/RecordVerifier.h"
#include "tools/SimOptions.h"
#include "tools/SimReport.h"

namespace orbitrace::tools {
namespace {

// Different for every run, so that records of earlier runs in the same week files are told
// apart from this run's.
uint32_t MakeRunId() {
  std::random_device random;
  const auto millis = static_cast<uint64_t>(SystemClock::Instance().UnixMillis());
  // The high 32 bits of the millisecond time are folded into the low ones before the multiply, and
  // the product is XORed with a random-device draw; all arithmetic is on uint32_t, so it wraps
  // modulo 2^32.
  return static_cast<uint32_t>(millis ^ (millis >> 32)) * 2654435761u ^ random();
}

// The text has two forms: before the simulator reports Uploading() it counts identified devices,
// and from then on it shows a 20-wide bar plus rates.
std::string ProgressText(const DeviceSimulator& sim, const SimOptions& o) {
  const SimCounters& c = sim.Counters();
  if (!sim.Uploading()) {
    std::string line = "identifying: devices " + std::to_string(c.identified.load()) + "/" +
                       std::to_string(o.count);
    if (o.idle > 0) {
      line += ", idle " + std::to_string(c.idleHeld.load()) + "/" + std::to_string(o.idle);
    }
    return line + ", problems " + std::to_string(c.problems.load());
  }
  const double elapsed = sim.ElapsedSeconds();
  double fraction = 0;
  // With a duration, the bar tracks time; otherwise it tracks messages sent out of count ×
  // messages, e.g. 250 sent with count 10 and messages 100 gives 0.25. With neither set, the
  // fraction stays 0.
  if (o.durationS) {
    fraction = elapsed / *o.durationS;
  } else if (o.count > 0) {
    fraction = static_cast<double>(c.messages.load()) / (static_cast<double>(o.count) * o.messages);
  }
  // snprintf cuts the line at 255 characters if the counters make it longer.
  char text[256];
  std::snprintf(text, sizeof text,
                "%s %6.1f s  devices %llu/%u  acks %llu (%.0f/s)  in flight %llu  rejects %llu  "
                "errors %llu",
                ProgressBar(fraction, 20).c_str(), elapsed,
                static_cast<unsigned long long>(c.identified.load()), o.count,
                static_cast<unsigned long long>(c.acks.load()),
                elapsed > 0 ? static_cast<double>(c.acks.load()) / elapsed : 0.0,
                static_cast<unsigned long long>(c.inFlight.load()),
                static_cast<unsigned long long>(c.rejected.load()),
                static_cast<unsigned long long>(c.errored.load()));
  std::string line = text;
  if (o.idle > 0) {
    line += "  idle " + std::to_string(c.idleHeld.load()) + "/" + std::to_string(o.idle);
  }
  if (o.slow > 0) line += "  slow opened " + std::to_string(c.slowOpened.load());
  return line;
}

// The exit code of a command line that asks for the usage (0, printed) or holds a usage error
// (2, said with the usage); nothing for one to run.
std::optional<int> UsageExit(bool help, const std::string& error) {
  if (help) {
    std::fputs(SimUsage().c_str(), stdout);
    return 0;
  }
  // Help is checked before the error, so a line that asks for help never reports its error.
  if (error.empty()) return std::nullopt;
  std::fprintf(stderr, "orbitrace-sim: %s\n%s", error.c_str(), SimUsage().c_str());
  return 2;
}

int Guess(const std::vector<std::string>& args) {
  const ParsedGuessCommandLine parsed = ParseGuessCommandLine(args);
  // A nullopt code means the command line parsed cleanly and the guess run goes ahead.
  if (const auto code = UsageExit(parsed.help, parsed.error)) return *code;
  const GuessOptions& o = parsed.options;
  RaiseOpenFileLimit();
  Guesser guesser(o);
  ProgressLine line(stdout, StdoutIsTerminal() && !o.noProgress && !o.json);
  try {
    guesser.Run([&] { line.Show(guesser.ProgressText()); });
  } catch (const std::exception& e) {
    line.Finish();
    std::fprintf(stderr, "orbitrace-sim: %s\n", e.what());
    return 1;
  }
  line.Finish();
  const GuessSummary summary = guesser.Summary();
  const std::string out = o.json ? GuessSummaryJson(summary) + "\n" : GuessSummaryText(summary);
  std::fputs(out.c_str(), stdout);
  // A summary that reports revealed gives exit code 1; any other result gives 0.
  return summary.revealed ? 1 : 0;
}

int Main(const std::vector<std::string>& args) {
  // The whole argument list, with the leading "guess" word still in it, goes to the guess parser.
  if (!args.empty() && args[0] == "guess") return Guess(args);
  const ParsedCommandLine parsed = ParseSimCommandLine(args);
  if (const auto code = UsageExit(parsed.help, parsed.error)) return *code;
  const SimOptions& o = parsed.options;
  // The write-atg and write-positions modes each return before any simulation runs. Write-atg is
  // checked first, so when both are given only that file is written.
  if (!o.writeAtg.empty()) {
    // The idle connections identify too, so they are listed as well.
    const OsError error = WriteAtgFile(o.writeAtg, o.firstSerial, o.count + o.idle, o.password);
    if (!error.ok()) {
      std::fprintf(stderr, "orbitrace-sim: cannot write %s: %s\n", o.writeAtg.c_str(),
                   error.Text().c_str());
      return 1;
    }
    return 0;
  }
  if (!o.writePositions.empty()) {
    // Only the uploading devices get last positions; the idle connections, unlike in the device
    // list, are not counted.
    const PositionsWritten w = WritePositions(o.writePositions, o.firstSerial, o.count,
                                              ToLocal(SystemClock::Instance().UnixMillis()));
    std::printf("last positions written: %u, devices without a folder: %u\n", w.written,
                w.noFolder);
    if (!w.error.ok()) {
      std::fprintf(stderr, "orbitrace-sim: cannot write a last-position file: %s\n",
                   w.error.Text().c_str());
    }
    // Writing no position at all counts as failure even when no error was reported.
    return w.error.ok() && w.written > 0 ? 0 : 1;
  }

  RaiseOpenFileLimit();
  // The same run ID is given to the simulator and to VerifyRecords, so verification can tell this
  // run's records from older ones in the same files.
  const uint32_t runId = MakeRunId();
  SimTimeouts timeouts;
  timeouts.replyMs = o.replyTimeoutMs;
  DeviceSimulator sim(o, runId, timeouts);
  ProgressLine line(stdout, StdoutIsTerminal() && !o.noProgress && !o.json);
  try {
    // The second callback writes the ready file. If that write fails, the failure is only reported
    // and the run carries on.
    sim.Run([&] { line.Show(ProgressText(sim, o)); },
            [&] {
              if (o.readyFile.empty()) return;
              const OsError error = ReplaceFileWhole(o.readyFile, "ready\n");
              if (!error.ok()) {
                std::fprintf(stderr, "orbitrace-sim: cannot write %s: %s\n", o.readyFile.c_str(),
                             error.Text().c_str());
              }
            });
  } catch (const std::exception& e) {
    // The progress line is finished on both paths before anything else is printed, so messages do
    // not land on top of it.
    line.Finish();
    std::fprintf(stderr, "orbitrace-sim: %s\n", e.what());
    return 1;
  }
  line.Finish();

  SimCounters& c = sim.Counters();
  SimSummary summary;
  summary.messages = c.messages.load();
  summary.acks = c.acks.load();
  summary.rejects = c.Rejects();
  summary.errors = c.Errors();
  summary.elapsedS = sim.ElapsedSeconds();
  summary.latency = SummarizeLatencies(c.TakeLatencies());
  summary.devicesWanted = o.count;
  summary.devicesIdentified = c.identified.load();
  summary.idleWanted = o.idle;
  summary.idleHeld = c.idleHeld.load();
  summary.idleAckedAfter = c.idleAckedAfter.load();
  // Slow counts are filled in only when slow connections were asked for.
  if (o.slow > 0) summary.slow = SlowCounts{c.slowOpened.load(), c.slowClosed.load()};
  if (!o.verify.empty()) {
    // Verification checks the stored records against the blocks the simulator saw acknowledged.
    // Problems beyond the listed ones are reported only as a count.
    const VerifyResult verified = VerifyRecords(o.verify, o.kind, runId, sim.AckedBlocks());
    summary.verify = verified.counts;
    for (const std::string& problem : verified.problems)
      std::fprintf(stderr, "%s\n", problem.c_str());
    if (verified.unlisted > 0) std::fprintf(stderr, "... and %zu more\n", verified.unlisted);
  }
  const std::string out = o.json ? SummaryJson(summary) + "\n" : SummaryText(summary);
  std::fputs(out.c_str(), stdout);
  // The exit code is 0 only when the summary passes.
  return summary.Passed() ? 0 : 1;
}

}  // namespace
}  // namespace orbitrace::tools

int main(int argc, char** argv) {
  // argv + 1 leaves out the program name, so args[0] is the first real argument.
  return orbitrace::tools::Main(std::vector<std::string>(argv + 1, argv + argc));
}
