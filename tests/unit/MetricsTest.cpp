/*
 * Tests the text that Metrics::Render produces in the Prometheus exposition format. Each test
 * counts through Metrics methods, renders with a ProcessStats, and parses the result with Parse,
 * which also enforces that every family's HELP and TYPE lines come before its samples. The cases
 * check one sample per count, with its labels and value, and that a family is a counter exactly
 * when its name ends in _total. They also cover a registry list's stale flag, and the process
 * figures, which ReadProcessStats reads from this process and which are rendered only when known.
 */
#include "core/Metrics.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "wire/DispProtocol.h"
#include "wire/WiFiWire.h"

namespace orbitrace {
namespace {

// The sample lines of a rendered text, by "name{labels}", and the families by name with their
// type; a sample that is not preceded by its family's HELP and TYPE lines fails the test.
struct Parsed {
  // Keyed by the sample's text before its last space, such as
  // orbitrace_wifi_rejects_total{reason="checksum"}, and holding the value text after it.
  std::map<std::string, std::string> samples;
  // Family name to "counter" or "gauge".
  std::map<std::string, std::string> types;
};

// help and family carry across lines, so each sample is checked against the last TYPE seen. A
// blank line has no space and fails the check on the sample's split.
Parsed Parse(const std::string& text) {
  Parsed p;
  std::istringstream in(text);
  std::string line, help, family;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // "# HELP " is 7 characters, so the name runs from index 7 up to the next space.
      help = line.substr(7, line.find(' ', 7) - 7);
      // Worked example: a HELP line holds 7 characters, the name, a space and at least one
      // character of text. For a 5-character name that is at least 14 characters, which is more
      // than 8 + 5.
      EXPECT_GT(line.size(), 8 + help.size()) << "HELP without text: " << line;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string type;
      words >> family >> type;
      // The family must match the most recent HELP name, so TYPE has to follow its own HELP.
      EXPECT_EQ(family, help) << "TYPE not right after its HELP: " << line;
      EXPECT_TRUE(type == "counter" || type == "gauge") << line;
      EXPECT_EQ(p.types.count(family), 0u) << "family declared twice: " << family;
      p.types[family] = type;
      continue;
    }
    // Split at the last space, so the value is the final word and everything before it is the key.
    const size_t blank = line.rfind(' ');
    EXPECT_NE(blank, std::string::npos) << line;
    const std::string key = line.substr(0, blank);
    // The part before '{', which is the whole key when there are no labels, must be the family of
    // the last TYPE.
    EXPECT_EQ(key.substr(0, key.find('{')), family) << "sample outside its family: " << line;
    EXPECT_EQ(p.samples.count(key), 0u) << "sample twice: " << line;
    p.samples[key] = line.substr(blank + 1);
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return p;
}

TEST(MetricsTest, RendersEveryCountWithItsNameLabelsAndType) {
  struct Case {
    std::function<void(Metrics&)> count;
    std::string sample;  // name{labels}
    std::string value;
  };
  // The acknowledgements sample is 2 because CountWiFiStored(48) counts one before CountWiFiAccept
  // adds its own. CountRebuild(Passwords, 7, 1500000000) sets entries to 7, counts a rebuild and
  // renders the duration as 1.5 seconds, so its last argument counts nanoseconds.
  // CountRebuildFailure(Devices) also marks that list stale. Each nullptr case checks a further
  // sample set by the case before it.
  const std::vector<Case> cases = {
      {[](Metrics& m) { m.dispatcherPort.accepted.Inc(); },
       R"(orbitrace_connections_accepted_total{port="dispatcher"})", "1"},
      {[](Metrics& m) { m.wifiPort.open.Inc(); }, R"(orbitrace_connections_open{port="wifi"})",
       "1"},
      {[](Metrics& m) { m.wifiPort.refusedNoThread.Inc(2); },
       R"(orbitrace_connections_refused_total{port="wifi"})", "2"},
      {[](Metrics& m) { m.dispatcherPort.refusedProxy.Inc(3); },
       R"(orbitrace_connections_proxy_refused_total{port="dispatcher"})", "3"},
      {[](Metrics& m) { m.CountWiFiMessage(wcNamedFile); },
       R"(orbitrace_wifi_messages_total{command="named_file"})", "1"},
      {[](Metrics& m) { m.CountWiFiMessage(wcDataSbinFramed); },
       R"(orbitrace_wifi_messages_total{command="data_sbin_framed"})", "1"},
      {[](Metrics& m) { m.CountWiFiReject(WiFiReject::Checksum); },
       R"(orbitrace_wifi_rejects_total{reason="checksum"})", "1"},
      {[](Metrics& m) { m.CountWiFiReject(WiFiReject::NotServed); },
       R"(orbitrace_wifi_rejects_total{reason="not_served"})", "1"},
      // A stored block is also an acknowledgement.
      {[](Metrics& m) { m.CountWiFiStored(48); }, "orbitrace_wifi_stored_bytes_total", "48"},
      {[](Metrics& m) { m.CountWiFiAccept(); }, "orbitrace_wifi_acknowledgements_total", "2"},
      {[](Metrics& m) { m.CountWriteFailure(WriteFailure::Locked); },
       R"(orbitrace_write_failures_total{kind="locked"})", "1"},
      {[](Metrics& m) { m.CountWriteFailure(WriteFailure::CutBack); },
       R"(orbitrace_write_failures_total{kind="cut_back"})", "1"},
      {[](Metrics& m) { m.CountWriteFailure(WriteFailure::Sync); },
       R"(orbitrace_write_failures_total{kind="sync"})", "1"},
      {[](Metrics& m) { m.CountDispRequest(kReqLastPosition); },
       R"(orbitrace_dispatcher_requests_total{type="last_position"})", "1"},
      {[](Metrics& m) { m.CountDispRequest(kReqRouteFiles); },
       R"(orbitrace_dispatcher_requests_total{type="route_files"})", "1"},
      {[](Metrics& m) { m.CountDispRefusal(DispRefusal::NoPosition); },
       R"(orbitrace_dispatcher_elements_refused_total{check="no_position"})", "1"},
      {[](Metrics& m) { m.CountDispAnswer(10485760); }, "orbitrace_dispatcher_answer_bytes_total",
       "10485760"},
      {[](Metrics& m) { m.CountDispAnswerCut(); }, "orbitrace_dispatcher_answers_cut_total", "1"},
      {[](Metrics& m) { m.CountRebuild(RegistryList::Passwords, 7, 1500000000); },
       R"(orbitrace_registry_entries{list="passwords"})", "7"},
      {nullptr, R"(orbitrace_registry_rebuilds_total{list="passwords"})", "1"},
      {nullptr, R"(orbitrace_registry_last_rebuild_duration_seconds{list="passwords"})", "1.5"},
      {[](Metrics& m) { m.CountRebuildFailure(RegistryList::Devices); },
       R"(orbitrace_registry_rebuild_failures_total{list="devices"})", "1"},
      {nullptr, R"(orbitrace_registry_stale{list="devices"})", "1"},
      {[](Metrics& m) { m.CountLogLineDropped(); }, "orbitrace_log_lines_dropped_total", "1"},
  };
  Metrics m;
  for (const Case& c : cases)
    if (c.count) c.count(m);
  // Values the protocols do not know are not counted anywhere.
  m.CountWiFiMessage(3);
  m.CountDispRequest(5);

  // known must be true, or Render leaves all the process figures out.
  ProcessStats process;
  process.known = true;
  process.threads = 9;
  process.openFds = 12;
  process.maxFds = 1024;
  process.residentBytes = 4096;
  process.startTimeSeconds = 1700000000.25;
  const Parsed p = Parse(m.Render(process));

  for (const Case& c : cases) {
    // ASSERT, so that a missing sample stops the test before at() throws.
    ASSERT_EQ(p.samples.count(c.sample), 1u) << c.sample;
    EXPECT_EQ(p.samples.at(c.sample), c.value) << c.sample;
  }
  // Everything else is zero; counters are named *_total.
  size_t nonZero = 0;
  // Process and thread samples come from ProcessStats, not from a case, so they are left out. The
  // other non-zero samples must number exactly the cases, so each case names a distinct non-zero
  // sample and nothing else is non-zero.
  for (const auto& [key, value] : p.samples)
    if (value != "0" && key.rfind("process_", 0) != 0 && key.rfind("orbitrace_threads", 0) != 0)
      ++nonZero;
  EXPECT_EQ(nonZero, cases.size());
  for (const auto& [name, type] : p.types) {
    // The size check keeps compare within the name, and a bare "_total" does not count.
    const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
    EXPECT_EQ(type == "counter", total) << name;
  }
  // Every label of a family is rendered, zero or not.
  EXPECT_EQ(p.samples.at(R"(orbitrace_wifi_rejects_total{reason="header"})"), "0");
  EXPECT_EQ(p.samples.at(R"(orbitrace_dispatcher_requests_total{type="set_route"})"), "0");
  // The process figures come out as given, and the start time keeps its fraction.
  EXPECT_EQ(p.samples.at("orbitrace_threads"), "9");
  EXPECT_EQ(p.samples.at("process_open_fds"), "12");
  EXPECT_EQ(p.samples.at("process_max_fds"), "1024");
  EXPECT_EQ(p.samples.at("process_resident_memory_bytes"), "4096");
  EXPECT_EQ(p.samples.at("process_start_time_seconds"), "1700000000.25");
}

// A list is stale from a failed rebuild until one is put in place again; only the list whose
// rebuild failed.
TEST(MetricsTest, ListIsStaleFromAFailedRebuildUntilTheNextOneIsPutInPlace) {
  Metrics m;
  // Renders devices, then passwords, so "01" means only the password list is stale.
  const auto stale = [&m] {
    const Parsed p = Parse(m.Render(ProcessStats{}));
    return p.samples.at(R"(orbitrace_registry_stale{list="devices"})") +
           p.samples.at(R"(orbitrace_registry_stale{list="passwords"})");
  };
  EXPECT_EQ(stale(), "00");
  m.CountRebuildFailure(RegistryList::Passwords);
  // A second failure still shows 1, because stale is a flag, not a count.
  m.CountRebuildFailure(RegistryList::Passwords);
  EXPECT_EQ(stale(), "01");
  // A devices rebuild leaves the passwords list stale. Only that list's own rebuild clears it, and
  // a later failure sets it again.
  m.CountRebuild(RegistryList::Devices, 3, 1000);
  EXPECT_EQ(stale(), "01");
  m.CountRebuild(RegistryList::Passwords, 3, 1000);
  EXPECT_EQ(stale(), "00");
  m.CountRebuildFailure(RegistryList::Passwords);
  EXPECT_EQ(stale(), "01");
}

TEST(MetricsTest, ProcessFiguresAreLeftOutWhenUnknownAndReadForThisProcess) {
  Metrics m;
  // A default ProcessStats is not known, so Render leaves out every process_ sample and
  // orbitrace_threads.
  const std::string without = m.Render(ProcessStats{});
  EXPECT_EQ(without.find("process_"), std::string::npos);
  EXPECT_EQ(without.find("orbitrace_threads"), std::string::npos);

  // Read from the running test process, which must come back known.
  const ProcessStats self = ReadProcessStats();
  ASSERT_TRUE(self.known);
  EXPECT_GE(self.threads, 1u);
  // At least the standard streams; Wine's handle count is a stub that answers 0.
  if (!test::RunningUnderWine()) {
    EXPECT_GE(self.openFds, 3u);
  }
  // More than 1 MiB resident, that is 1 << 20 = 1048576 bytes.
  EXPECT_GT(self.residentBytes, 1u << 20);
  EXPECT_GT(self.startTimeSeconds, 1.6e9);  // a Unix time after 2020
#ifdef _WIN32
  // Windows sets no limit of open handles that a process could reach: no process_max_fds.
  EXPECT_EQ(self.maxFds, 0u);
#else
  // The soft limit, not the hard one: lowered for a moment, the figure follows.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Only the soft limit is lowered, to openFds + 100, and the hard limit is kept, so the figure
  // read can be matched against a value the test chose. The limit is restored before the
  // comparison, so a mismatch does not leave it lowered.
  const rlimit lowered{self.openFds + 100, files.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const uint64_t seen = ReadProcessStats().maxFds;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(seen, self.openFds + 100);
#endif
  // A limit that is not known is left out.
  ProcessStats unlimited = self;
  unlimited.maxFds = 0;
  EXPECT_EQ(m.Render(unlimited).find("process_max_fds"), std::string::npos);
}

}  // namespace
}  // namespace orbitrace
