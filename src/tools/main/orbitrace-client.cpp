// orbitrace-client: a dispatcher program's requests from the command line (last positions,
// downloads of device files, routes), and load modes for measuring the server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Thread.h"
#include "tools/DeviceDownload.h"
#include "tools/DispAnswer.h"
#include "tools/DispRequest.h"
#include "tools/DispatcherClient.h"
#include "tools/Endpoint.h"
#include "tools/Json.h"
#include "tools/ProgressLine.h"
#include "wire/DispProtocol.h"
#include "wire/LastPosition.h"

namespace orbitrace::tools {
namespace {

// The server closes an idle connection after 30 s: the client waits no longer for an answer.
constexpr uint32_t kExchangeTimeoutMs = 30000;

const char kUsage[] =
    "usage:\n"
    "  orbitrace-client last-position --server HOST:PORT SERIAL:PASSWORD... [--json]\n"
    "      [--raw-year] [--parallel K --repeat N]\n"
    "  orbitrace-client download --server HOST:PORT SERIAL:PASSWORD --kind bin|sbin|route\n"
    "      --to DIR [--no-state] [--repeat N] [--json] [--no-progress]\n"
    "  orbitrace-client set-route --server HOST:PORT SERIAL:PASSWORD ROUTE\n"
    "  orbitrace-client --help | --version\n"
    "download fetches one device's files of one kind into DIR, piece by piece, from its\n"
    "earliest file to its last, under the server's names (SSSSSSS-YYMMDD.KIND):\n"
    "  bin    the week files of track records; a device that has none gets its stand-by\n"
    "         files instead, written as .sbin\n"
    "  sbin   the stand-by files, which the server serves only to a device without bin\n"
    "         files (an error otherwise)\n"
    "  route  the route files, one 12-byte record (time, route) per set-route request\n"
    "Where the download stands is kept in DIR in SSSSSSS-KIND.state, so that the next run\n"
    "fetches only what is new; --no-state starts from the earliest file and neither reads\n"
    "nor writes that file (--repeat N: fetch everything N times, no state file).\n"
    "set-route puts the device on route ROUTE, a number of 0 to 4294967295 that the server\n"
    "stores without reading it: a record of the time and ROUTE appended to the device's\n"
    "route file of the week.\n"
    "A position's record keeps its year modulo 16 (counted from 2008): last-position shows the\n"
    "latest such year that is not after next year; --raw-year shows the year as stored\n"
    "(2008-2023), and time_s in the JSON output is always the answer's own.\n"
    "Every command also takes --proxy-header: each connection starts with a PROXY protocol\n"
    "header (version 1, UNKNOWN), for a server with ProxyProtocol=1 reached directly, not\n"
    "through its load balancer.\n";

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Usage(const std::string& problem) {
  std::fprintf(stderr, "orbitrace-client: %s\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::optional<uint32_t> ParseCount(const std::string& text, uint32_t min, uint32_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < min || v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The command line after the command word: options with their values, and the rest.
struct Options {
  std::optional<Endpoint> server;
  std::vector<std::string> positional;
  bool json = false;
  bool rawYear = false;
  bool noProgress = false;
  bool noState = false;
  bool proxyHeader = false;
  std::optional<uint32_t> parallel;
  std::optional<uint32_t> repeat;
  std::string kind;
  std::string to;
};

// Reads the options `allowed` names; false with `problem` otherwise.
bool ParseOptions(int argc, char** argv, const std::vector<std::string>& allowed, Options& o,
                  std::string& problem) {
  auto isAllowed = [&](const std::string& name) {
    if (name == "--proxy-header") return true;
    for (const std::string& a : allowed)
      if (a == name) return true;
    return false;
  };
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      o.positional.push_back(arg);
      continue;
    }
    if (!isAllowed(arg)) {
      problem = "unknown option " + arg;
      return false;
    }
    if (arg == "--json") {
      o.json = true;
    } else if (arg == "--raw-year") {
      o.rawYear = true;
    } else if (arg == "--no-progress") {
      o.noProgress = true;
    } else if (arg == "--no-state") {
      o.noState = true;
    } else if (arg == "--proxy-header") {
      o.proxyHeader = true;
    } else {
      if (i + 1 >= argc) {
        problem = arg + " needs a value";
        return false;
      }
      const std::string value = argv[++i];
      if (arg == "--server") {
        o.server = ParseEndpoint(value);
        if (!o.server) {
          problem = "--server takes HOST:PORT, not " + value;
          return false;
        }
      } else if (arg == "--parallel" || arg == "--repeat") {
        const std::optional<uint32_t> n = ParseCount(value, 1, 1000000);
        if (!n) {
          problem = arg + " takes a count of 1 to 1000000, not " + value;
          return false;
        }
        (arg == "--parallel" ? o.parallel : o.repeat) = n;
      } else if (arg == "--kind") {
        o.kind = value;
      } else if (arg == "--to") {
        o.to = value;
      }
    }
  }
  if (!o.server) {
    problem = "--server HOST:PORT is required";
    return false;
  }
  return true;
}

std::optional<std::vector<DeviceCredentials>> ParseDevices(const std::vector<std::string>& args,
                                                           std::string& problem) {
  std::vector<DeviceCredentials> devices;
  for (const std::string& a : args) {
    const std::optional<DeviceCredentials> c = ParseCredentials(a);
    if (!c) {
      problem =
          "a device is SERIAL:PASSWORD (serial 1 to 9999999, at most 8 password bytes), "
          "not " +
          a;
      return std::nullopt;
    }
    devices.push_back(*c);
  }
  return devices;
}

// "2010-01-05 01:00:00" for seconds since 2000-01-01 00:00:00.
// The time of an answer as text. With a `currentYear` (0: none, the year as stored), the year is
// the full one the stored year stands for in that year (FullPositionYear).
std::string TimeText(uint32_t secondsSince2000, int currentYear) {
  Date d = AddDays(Date{2000, 1, 1}, static_cast<int>(secondsSince2000 / 86400));
  if (currentYear != 0) d.year = FullPositionYear(d.year, currentYear);
  const uint32_t s = secondsSince2000 % 86400;
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02u:%02u:%02u", d.year, d.month, d.day,
                s / 3600, s / 60 % 60, s % 60);
  return text;
}

std::string Degrees(int32_t millionths) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%d.%06d", millionths < 0 ? "-" : "",
                static_cast<int>(std::llabs(millionths) / 1000000),
                static_cast<int>(std::llabs(millionths) % 1000000));
  return text;
}

// One last-position exchange: the entries, or false with `error`.
bool AskLastPositions(const DispatcherClient& client, const std::vector<DeviceCredentials>& devices,
                      std::vector<PositionEntry>& entries, std::string& error) {
  std::vector<uint8_t> answer;
  if (!client.Exchange(BuildLastPositionRequest(devices), MinAnswerLength(kReqLastPosition),
                       MaxAnswerLength(kReqLastPosition, devices.size()), answer, error))
    return false;
  if (!ParseLastPositionAnswer(answer.data(), answer.size(), devices, entries, error)) {
    error = "bad answer from " + client.server().Text() + ": " + error;
    return false;
  }
  return true;
}

// One load-mode worker: `repeat` last-position requests, one connection each.
class LastPositionLoad : public Thread {
 public:
  LastPositionLoad(const DispatcherClient& client, const std::vector<DeviceCredentials>& devices,
                   uint32_t repeat, std::atomic<uint64_t>& errors, std::string& firstError)
      : client_(client),
        devices_(devices),
        repeat_(repeat),
        errors_(errors),
        firstError_(firstError) {}

 protected:
  void Execute() override {
    std::vector<PositionEntry> entries;
    std::string error;
    for (uint32_t i = 0; i < repeat_; ++i) {
      if (AskLastPositions(client_, devices_, entries, error)) continue;
      if (errors_.fetch_add(1) == 0) firstError_ = error;
    }
  }

 private:
  const DispatcherClient& client_;
  const std::vector<DeviceCredentials>& devices_;
  uint32_t repeat_;
  std::atomic<uint64_t>& errors_;
  std::string& firstError_;  // written by the worker that counts the first error only
};

int LastPositionLoadMode(const DispatcherClient& client,
                         const std::vector<DeviceCredentials>& devices, const Options& o) {
  const uint32_t threads = o.parallel.value_or(1), repeat = o.repeat.value_or(1);
  std::atomic<uint64_t> errors{0};
  std::string firstError;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::unique_ptr<LastPositionLoad>> workers;
    for (uint32_t i = 0; i < threads; ++i)
      workers.push_back(
          std::make_unique<LastPositionLoad>(client, devices, repeat, errors, firstError));
    for (auto& w : workers) w->Resume();
    for (auto& w : workers) w->WaitFor();
  }
  const double elapsed = SecondsSince(start);
  const uint64_t requests = uint64_t{threads} * repeat;
  const double rate = elapsed > 0 ? static_cast<double>(requests) / elapsed : 0;
  if (o.json) {
    std::printf("{\"requests\":%llu,\"errors\":%llu,\"elapsed_s\":%.3f,\"requests_per_s\":%.1f}\n",
                static_cast<unsigned long long>(requests),
                static_cast<unsigned long long>(errors.load()), elapsed, rate);
  } else {
    std::printf("requests: %llu\nerrors: %llu\nelapsed: %.3f s\nrequests/s: %.1f\n",
                static_cast<unsigned long long>(requests),
                static_cast<unsigned long long>(errors.load()), elapsed, rate);
  }
  if (errors.load() > 0) std::fprintf(stderr, "first error: %s\n", firstError.c_str());
  return errors.load() == 0 ? kExitOk : kExitFailure;
}

int LastPosition(int argc, char** argv) {
  Options o;
  std::string problem;
  if (!ParseOptions(argc, argv, {"--server", "--json", "--raw-year", "--parallel", "--repeat"}, o,
                    problem))
    return Usage(problem);
  const auto devices = ParseDevices(o.positional, problem);
  if (!devices) return Usage(problem);
  if (devices->empty()) return Usage("name at least one device as SERIAL:PASSWORD");
  if (devices->size() > kMaxElements) return Usage("at most 99999 devices in one request");
  DispatcherClient client(*o.server, kExchangeTimeoutMs);
  client.SetProxyHeader(o.proxyHeader);
  if (o.parallel || o.repeat) return LastPositionLoadMode(client, *devices, o);

  std::vector<PositionEntry> entries;
  std::string error;
  if (!AskLastPositions(client, *devices, entries, error)) {
    std::fprintf(stderr, "orbitrace-client: %s\n", error.c_str());
    return kExitFailure;
  }
  const int currentYear = o.rawYear ? 0 : SystemClock::Instance().Now().year;
  // The devices the answer left out (refused or without a position).
  std::vector<uint32_t> missing;
  size_t next = 0;
  for (const DeviceCredentials& d : *devices) {
    if (next < entries.size() && entries[next].serial == d.serial)
      ++next;
    else
      missing.push_back(d.serial);
  }
  if (o.json) {
    std::printf("{\"positions\":[");
    for (size_t i = 0; i < entries.size(); ++i) {
      const PositionEntry& e = entries[i];
      std::printf(
          "%s{\"serial\":%u,\"time\":\"%s\",\"time_s\":%u,\"latitude\":%s,"
          "\"longitude\":%s}",
          i == 0 ? "" : ",", e.serial, TimeText(e.time, currentYear).c_str(), e.time,
          Degrees(e.first).c_str(), Degrees(e.second).c_str());
    }
    std::printf("],\"missing\":[");
    for (size_t i = 0; i < missing.size(); ++i) std::printf("%s%u", i == 0 ? "" : ",", missing[i]);
    std::printf("]}\n");
  } else if (!entries.empty()) {
    std::printf("%-8s %-19s %12s %12s\n", "serial", "time", "latitude", "longitude");
    for (const PositionEntry& e : entries)
      std::printf("%07u  %-19s %12s %12s\n", e.serial, TimeText(e.time, currentYear).c_str(),
                  Degrees(e.first).c_str(), Degrees(e.second).c_str());
  }
  if (!missing.empty()) {
    std::string list;
    for (uint32_t s : missing) list += (list.empty() ? "" : ", ") + std::to_string(s);
    std::fprintf(stderr, "no answer for serials: %s\n", list.c_str());
    return kExitFailure;
  }
  return kExitOk;
}

int Download(int argc, char** argv) {
  Options o;
  std::string problem;
  if (!ParseOptions(
          argc, argv,
          {"--server", "--kind", "--to", "--no-state", "--repeat", "--json", "--no-progress"}, o,
          problem))
    return Usage(problem);
  const auto devices = ParseDevices(o.positional, problem);
  if (!devices) return Usage(problem);
  if (devices->size() != 1) return Usage("download takes exactly one SERIAL:PASSWORD");
  DownloadJob job;
  job.device = devices->front();
  if (o.kind == "bin")
    job.kind = FileKind::Bin;
  else if (o.kind == "sbin")
    job.kind = FileKind::StandBy;
  else if (o.kind == "route")
    job.kind = FileKind::Route;
  else
    return Usage("--kind takes bin, sbin or route");
  if (o.to.empty()) return Usage("--to DIR is required");
  job.dir = o.to;
  job.useState = !o.noState && !o.repeat;

  DispatcherClient client(*o.server, kExchangeTimeoutMs);
  client.SetProxyHeader(o.proxyHeader);
  const bool showProgress = !o.noProgress && !o.json && StdoutIsTerminal();
  const uint32_t runs = o.repeat.value_or(1);
  const auto start = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  DownloadResult last;
  for (uint32_t run = 0; run < runs; ++run) {
    ProgressLine line(stdout, showProgress);
    DeviceDownload download(client, job);
    if (line.Enabled()) {
      download.OnProgress([&line, start, bytes](uint64_t done, uint64_t total) {
        const double elapsed = SecondsSince(start);
        const double rate = elapsed > 0 ? static_cast<double>(bytes + done) / elapsed : 0;
        line.Show(
            ProgressBar(total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0,
                        30) +
            "  " + HumanBytes(done) + " / " + HumanBytes(total) + "  " +
            HumanBytes(static_cast<uint64_t>(rate)) + "/s");
      });
    }
    last = download.Run();
    line.Finish();
    bytes += last.bytes;
    if (!last.ok) {
      std::fprintf(stderr, "orbitrace-client: %s\n", last.error.c_str());
      return kExitFailure;
    }
    // A refused element and a device without files both get no descriptor: either way
    // nothing can be fetched.
    if (last.position.extension.empty()) {
      std::fprintf(stderr,
                   "orbitrace-client: the server described no %s file of device %u (it has "
                   "none, or the server refused it: wrong password or no device folder)\n",
                   KindName(job.kind), job.device.serial);
      return kExitFailure;
    }
  }
  const double elapsed = SecondsSince(start);
  const double rate = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0;
  if (o.repeat) {
    if (o.json)
      std::printf("{\"bytes\":%llu,\"elapsed_s\":%.3f,\"bytes_per_s\":%.1f}\n",
                  static_cast<unsigned long long>(bytes), elapsed, rate);
    else
      std::printf("bytes: %llu\nelapsed: %.3f s\nbytes/s: %.1f\n",
                  static_cast<unsigned long long>(bytes), elapsed, rate);
    return kExitOk;
  }
  const std::string at =
      last.position.extension.empty()
          ? std::string("no file yet")
          : LocalFileName(job.device.serial, last.position.date, last.position.extension) + " at " +
                std::to_string(last.position.offset);
  if (o.json) {
    std::printf("{\"bytes\":%llu,\"files\":[", static_cast<unsigned long long>(bytes));
    for (size_t i = 0; i < last.files.size(); ++i)
      std::printf("%s%s", i == 0 ? "" : ",", JsonString(last.files[i]).c_str());
    std::printf("],\"position\":%s,\"elapsed_s\":%.3f,\"bytes_per_s\":%.1f}\n",
                JsonString(at).c_str(), elapsed, rate);
  } else {
    for (const std::string& f : last.files) std::printf("%s\n", f.c_str());
    std::printf("%s in %zu files, %.3f s; now at %s\n", HumanBytes(bytes).c_str(),
                last.files.size(), elapsed, at.c_str());
  }
  return kExitOk;
}

int SetRoute(int argc, char** argv) {
  Options o;
  std::string problem;
  if (!ParseOptions(argc, argv, {"--server"}, o, problem)) return Usage(problem);
  if (o.positional.size() != 2) return Usage("set-route takes SERIAL:PASSWORD and ROUTE");
  const auto devices = ParseDevices({o.positional[0]}, problem);
  if (!devices) return Usage(problem);
  const std::optional<uint32_t> route = ParseCount(o.positional[1], 0, UINT32_MAX);
  if (!route) return Usage("ROUTE is a number of 0 to 4294967295, not " + o.positional[1]);

  DispatcherClient client(*o.server, kExchangeTimeoutMs);
  client.SetProxyHeader(o.proxyHeader);
  const std::vector<RouteElement> asked{{devices->front(), *route}};
  std::vector<uint8_t> answer;
  std::vector<uint32_t> stored;
  std::string error;
  if (!client.Exchange(BuildSetRouteRequest(asked), MinAnswerLength(kReqSetRoute),
                       MaxAnswerLength(kReqSetRoute, asked.size()), answer, error)) {
    std::fprintf(stderr, "orbitrace-client: %s\n", error.c_str());
    return kExitFailure;
  }
  if (!ParseSetRouteAnswer(answer.data(), answer.size(), asked, stored, error)) {
    std::fprintf(stderr, "orbitrace-client: bad answer from %s: %s\n",
                 client.server().Text().c_str(), error.c_str());
    return kExitFailure;
  }
  if (stored.empty()) {
    std::fprintf(stderr,
                 "orbitrace-client: the server refused the route for device %u (not served, "
                 "wrong password, or its route file could not be written)\n",
                 devices->front().serial);
    return kExitFailure;
  }
  std::printf("route %u set for device %07u\n", *route, devices->front().serial);
  return kExitOk;
}

int Main(int argc, char** argv) {
  if (argc < 2) return Usage("a command is required");
  const std::string command = argv[1];
  if (command == "--version") {
    std::printf("orbitrace-client %d.%d.%d.%d\n", ORBITRACE_VERSION_MAJOR, ORBITRACE_VERSION_MINOR,
                ORBITRACE_VERSION_RELEASE, ORBITRACE_VERSION_BUILD);
    return kExitOk;
  }
  if (command == "--help" || command == "-h") {
    std::printf("%s", kUsage);
    return kExitOk;
  }
  if (command == "last-position") return LastPosition(argc, argv);
  if (command == "download") return Download(argc, argv);
  if (command == "set-route") return SetRoute(argc, argv);
  return Usage("unknown command " + command);
}

}  // namespace
}  // namespace orbitrace::tools

int main(int argc, char** argv) {
  return orbitrace::tools::Main(argc, argv);
}
