/*
 * Turns the live counters of Metrics into the Prometheus text exposition format. Each labelled
 * family is driven by a name table in the same order as its counter array, so slot i of
 * wifiMessages_ prints with kWiFiCommandNames[i]. FamilyWriter keeps the family name from its last
 * Header() and writes each following sample under it, so a Header must come before its samples.
 * CountRebuild stores a snapshot of the failure count, and Render compares it with the live count
 * to derive the stale gauge. The slot lookups map protocol codes to array positions and give
 * kNoSlot for unknown codes.
 */
#include "core/Metrics.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "wire/DispProtocol.h"
#include "wire/WiFiWire.h"

namespace orbitrace {

namespace {

// Label values, in slot order.
constexpr const char* kWiFiCommandNames[kWiFiCommandSlots] = {
    "data_bin",  "config",      "data_sbin_framed", "config_framed",
    "data_sbin", "epo_request", "identify",         "named_file"};
// The command kept in slot i here is the one counted in wifiMessages_[i] and printed as
// kWiFiCommandNames[i]. WiFiCommandSlot searches this table, so it must list its entries in the
// same order as the names.
constexpr uint8_t kWiFiCommands[kWiFiCommandSlots] = {wcDataBin,      wcConfig,   wcDataSbinFramed,
                                                      wcConfigFramed, wcDataSbin, wcEpoRequest,
                                                      wcIdentify,     wcNamedFile};
// Indexed by the value of WiFiReject, so the order must follow the enum: NotServed, BadPassword,
// Checksum, Header, Penalty.
constexpr const char* kWiFiRejectNames[kWiFiRejectCount] = {"not_served", "bad_password",
                                                            "checksum", "header", "penalty"};
constexpr const char* kDispRequestNames[kDispRequestSlots] = {
    "data_list", "data_files", "route_list", "route_files", "set_route", "last_position"};
// The slot order that DispRequestSlot searches, for example type 128 (kReqSetRoute) lands in slot
// 4 and prints as "set_route".
constexpr uint16_t kDispRequests[kDispRequestSlots] = {
    kReqDataList, kReqDataFiles, kReqRouteList, kReqRouteFiles, kReqSetRoute, kReqLastPosition};
// Indexed by the value of DispRefusal, so DispRefusal::Failed prints with the label "error".
constexpr const char* kDispRefusalNames[kDispRefusalCount] = {
    "not_served", "no_folder", "bad_password", "no_files", "no_position", "error", "penalty"};
constexpr const char* kListNames[kRegistryListCount] = {"devices", "passwords"};
// Indexed by the value of WriteFailure, so WriteFailure::CutBack prints as "cut_back".
constexpr const char* kWriteFailureNames[kWriteFailureCount] = {"locked",   "open",  "read",
                                                                "cut_back", "write", "sync"};

// Appends the text of one metric family.
class FamilyWriter {
 public:
  // Only appends to `out`, through a reference, so the string must outlive the writer.
  explicit FamilyWriter(std::string& out) : out_(out) {}

  // Only the pointer to `name` is kept, and every later Sample is written under it, so the name
  // must stay valid until the next Header.
  void Header(const char* name, const char* type, const char* help) {
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // One sample of the current family, with one label or none (`label` null).
  void Sample(const char* label, const char* value, uint64_t v) {
    // A uint64_t has at most 20 decimal digits, so 32 bytes always hold the number and its
    // terminator.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64, v);
    Line(label, value, buf);
  }
  // Gauge::Value() returns int64_t, so gauges come here and may print a negative number.
  void Sample(const char* label, const char* value, int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, v);
    Line(label, value, buf);
  }
  // One sample with two labels.
  void Sample2(const char* label, const char* value, const char* label2, const char* value2,
               uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64, v);
    Line(label, value, buf, label2, value2);
  }
  // With 15 significant digits a rebuild of 1234567 ns prints as 0.001234567.
  void Sample(const char* label, const char* value, double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    Line(label, value, buf);
  }

 private:
  // Writes one line such as name{port="wifi",penalty="device"} 7. The second label is written only
  // inside the braces of the first, so it is dropped when `label` is null. Label values are
  // appended exactly as given.
  void Line(const char* label, const char* value, const char* number, const char* label2 = nullptr,
            const char* value2 = nullptr) {
    out_ += name_;
    if (label != nullptr) {
      out_ += '{';
      out_ += label;
      out_ += "=\"";
      out_ += value;
      out_ += '"';
      if (label2 != nullptr) {
        out_ += ',';
        out_ += label2;
        out_ += "=\"";
        out_ += value2;
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += number;
    out_ += '\n';
  }

  std::string& out_;
  const char* name_ = "";
};

}  // namespace

// A linear search over the eight slots. For a command not in the table it returns kNoSlot, and
// Metrics::Slot then counts into uncounted_, which Render never prints.
size_t Metrics::WiFiCommandSlot(uint8_t command) {
  for (size_t i = 0; i < kWiFiCommandSlots; ++i)
    if (kWiFiCommands[i] == command) return i;
  return kNoSlot;
}

size_t Metrics::DispRequestSlot(uint16_t type) {
  for (size_t i = 0; i < kDispRequestSlots; ++i)
    if (kDispRequests[i] == type) return i;
  return kNoSlot;
}

// The failure count is copied last, once the new entries and the duration are stored. Example: if
// three failures were counted before this rebuild, failuresAtRebuild_ becomes 3. A later failure
// raises the count to 4, and the list shows as stale until the next CountRebuild copies 4.
void Metrics::CountRebuild(RegistryList list, size_t entries, uint64_t nanoseconds) {
  const auto i = static_cast<size_t>(list);
  listed_[i].Set(static_cast<int64_t>(entries));
  rebuilds_[i].Inc();
  lastRebuildNs_[i].store(nanoseconds, std::memory_order_relaxed);
  failuresAtRebuild_[i].store(rebuildFailures_[i].Value(), std::memory_order_relaxed);
}

std::string Metrics::Render(const ProcessStats& process) const {
  std::string out;
  // Enough room for a typical scrape to be built without regrowing. A longer text still grows the
  // string as needed.
  out.reserve(8192);
  FamilyWriter w(out);
  // `value` is a generic lambda that picks one field of PortMetrics. Each family built this way
  // gets one sample for the dispatcher port, then one for the WiFi port.
  const auto ports = [&](const char* name, const char* type, const char* help, auto value) {
    w.Header(name, type, help);
    w.Sample("port", "dispatcher", value(dispatcherPort));
    w.Sample("port", "wifi", value(wifiPort));
  };
  ports("orbitrace_listener_up", "gauge", "1 while the port is bound and listening, else 0.",
        [](const PortMetrics& p) { return p.listening.Value(); });
  ports("orbitrace_connections_accepted_total", "counter", "TCP connections accepted.",
        [](const PortMetrics& p) { return p.accepted.Value(); });
  ports("orbitrace_connections_open", "gauge", "TCP connections being served now.",
        [](const PortMetrics& p) { return p.open.Value(); });
  ports("orbitrace_connections_refused_total", "counter",
        "Connections closed at once because no connection thread could be made.",
        [](const PortMetrics& p) { return p.refusedNoThread.Value(); });
  ports("orbitrace_connections_proxy_refused_total", "counter",
        "Connections closed unserved: not from ProxyFrom, or no valid PROXY header in time.",
        [](const PortMetrics& p) { return p.refusedProxy.Value(); });
  ports("orbitrace_connections_unauthenticated_refused_total", "counter",
        "Connections closed at their start: their source held as many unauthenticated "
        "connections as it may.",
        [](const PortMetrics& p) { return p.refusedUnauthenticated.Value(); });

  ports("orbitrace_password_failures_total", "counter",
        "Device password checks that failed, repeats included.",
        [](const PortMetrics& p) { return p.passwordFailures.Value(); });
  ports("orbitrace_password_checks_delayed_total", "counter",
        "Password checks that waited for their turn: their source is under a penalty.",
        [](const PortMetrics& p) { return p.checksDelayed.Value(); });
  // A family with two labels, written by hand because `ports` gives one label only. It gets four
  // samples, source and device for each port.
  w.Header("orbitrace_password_checks_refused_total", "counter",
           "Password checks refused unchecked, by port and by the penalty (of the source, or "
           "of the device) that refused them.");
  for (const auto& [port, name] :
       {std::pair<const PortMetrics*, const char*>{&dispatcherPort, "dispatcher"},
        {&wifiPort, "wifi"}}) {
    w.Sample2("port", name, "penalty", "source", port->refusedBySource.Value());
    w.Sample2("port", name, "penalty", "device", port->refusedByDevice.Value());
  }
  w.Header("orbitrace_penalty_sources", "gauge",
           "Client sources whose password checks are spaced out now.");
  w.Sample(nullptr, nullptr, penaltySources.Value());
  w.Header("orbitrace_penalty_devices", "gauge",
           "Devices whose password is checked now only for sources that passed it before.");
  w.Sample(nullptr, nullptr, penaltyDevices.Value());

  w.Header("orbitrace_wifi_messages_total", "counter",
           "WiFi messages whose header was accepted, by command.");
  for (size_t i = 0; i < kWiFiCommandSlots; ++i)
    w.Sample("command", kWiFiCommandNames[i], wifiMessages_[i].Value());
  w.Header("orbitrace_wifi_acknowledgements_total", "counter",
           "WiFi identifications and uploads acknowledged.");
  w.Sample(nullptr, nullptr, wifiAcks_.Value());
  w.Header("orbitrace_wifi_rejects_total", "counter", "WiFi messages refused, by reason.");
  for (size_t i = 0; i < kWiFiRejectCount; ++i)
    w.Sample("reason", kWiFiRejectNames[i], wifiRejects_[i].Value());
  w.Header("orbitrace_wifi_stored_bytes_total", "counter",
           "Bytes appended to device files from WiFi uploads.");
  w.Sample(nullptr, nullptr, wifiStoredBytes_.Value());
  w.Header("orbitrace_write_failures_total", "counter",
           "Uploads not stored because their device file failed, by the step that failed.");
  for (size_t i = 0; i < kWriteFailureCount; ++i)
    w.Sample("kind", kWriteFailureNames[i], writeFailures_[i].Value());

  w.Header("orbitrace_dispatcher_requests_total", "counter",
           "Complete dispatcher requests, by type.");
  for (size_t i = 0; i < kDispRequestSlots; ++i)
    w.Sample("type", kDispRequestNames[i], dispRequests_[i].Value());
  w.Header("orbitrace_dispatcher_elements_refused_total", "counter",
           "Dispatcher request elements left out of the answer, by the check that refused them.");
  for (size_t i = 0; i < kDispRefusalCount; ++i)
    w.Sample("check", kDispRefusalNames[i], dispRefusals_[i].Value());
  w.Header("orbitrace_dispatcher_answer_bytes_total", "counter",
           "Bytes of dispatcher answers sent whole.");
  w.Sample(nullptr, nullptr, dispAnswerBytes_.Value());
  w.Header("orbitrace_dispatcher_answers_cut_total", "counter",
           "Data answers cut to stay within the answer size limit.");
  w.Sample(nullptr, nullptr, dispAnswersCut_.Value());

  w.Header("orbitrace_registry_entries", "gauge",
           "Entries of the device list and the dispatcher password list.");
  for (size_t i = 0; i < kRegistryListCount; ++i)
    w.Sample("list", kListNames[i], listed_[i].Value());
  w.Header("orbitrace_registry_rebuilds_total", "counter", "Rebuilds of the lists put in place.");
  for (size_t i = 0; i < kRegistryListCount; ++i)
    w.Sample("list", kListNames[i], rebuilds_[i].Value());
  w.Header("orbitrace_registry_last_rebuild_duration_seconds", "gauge",
           "Duration of the last rebuild of each list.");
  // Nanoseconds become seconds as a double, for example 2500000000 ns prints as 2.5.
  for (size_t i = 0; i < kRegistryListCount; ++i) {
    const uint64_t ns = lastRebuildNs_[i].load(std::memory_order_relaxed);
    w.Sample("list", kListNames[i], static_cast<double>(ns) / 1e9);
  }
  w.Header("orbitrace_registry_rebuild_failures_total", "counter",
           "Rebuilds of the lists that were asked for and put nothing in place.");
  for (size_t i = 0; i < kRegistryListCount; ++i)
    w.Sample("list", kListNames[i], rebuildFailures_[i].Value());
  w.Header("orbitrace_registry_stale", "gauge",
           "1 while the list in force is older than its files (its last rebuild failed), else 0.");
  // The list is stale when a failure has been counted since the last CountRebuild. With both
  // counts at 3 it prints 0, and after one more failure it prints 1.
  for (size_t i = 0; i < kRegistryListCount; ++i) {
    const bool stale =
        rebuildFailures_[i].Value() != failuresAtRebuild_[i].load(std::memory_order_relaxed);
    // The cast picks the uint64_t overload. A plain int would match the uint64_t, int64_t and
    // double overloads equally, so the call would be ambiguous.
    w.Sample("list", kListNames[i], static_cast<uint64_t>(stale ? 1 : 0));
  }

  w.Header("orbitrace_log_lines_dropped_total", "counter",
           "Log records dropped because their channel's mutex could not be had.");
  w.Sample(nullptr, nullptr, logLinesDropped_.Value());

  // When the process figures are unknown, all five families are left out, headers included,
  // instead of printing zeros.
  if (process.known) {
    w.Header("orbitrace_threads", "gauge", "Threads of the server process.");
    w.Sample(nullptr, nullptr, process.threads);
    w.Header("process_open_fds", "gauge", "Open file descriptors (handles on Windows).");
    w.Sample(nullptr, nullptr, process.openFds);
    // A maxFds of 0 leaves out the whole process_max_fds family.
    if (process.maxFds != 0) {
      w.Header("process_max_fds", "gauge", "Maximum number of open file descriptors.");
      w.Sample(nullptr, nullptr, process.maxFds);
    }
    w.Header("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.Sample(nullptr, nullptr, process.residentBytes);
    w.Header("process_start_time_seconds", "gauge",
             "Start time of the process since the Unix epoch in seconds.");
    w.Sample(nullptr, nullptr, process.startTimeSeconds);
  }
  return out;
}

}  // namespace orbitrace
