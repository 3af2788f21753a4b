#include "tools/DeviceSimulator.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "tools/FunctionThread.h"
#include "tools/ProxyLine.h"
#include "wire/WiFiWire.h"

namespace orbitrace::tools {

namespace {

constexpr uint32_t kTickMs = 100;

Date ThisWeek() {
  return MondayOf(SystemClock::Instance().Now());
}

// Counts a reply that was not the acknowledgement: another text is a reject, the rest errors.
void CountFailure(SimCounters& counters, const Reply& reply) {
  switch (reply.outcome) {
    case Reply::Outcome::Other:
      counters.AddReject(reply.text);
      break;
    case Reply::Outcome::Timeout:
      counters.AddError(kErrorTimeout);
      break;
    case Reply::Outcome::Closed:
      counters.AddError(kErrorClosed);
      break;
    default:
      counters.AddError(kErrorBadReply);
      break;
  }
}

}  // namespace

DeviceSimulator::DeviceSimulator(const SimOptions& options, uint32_t runId, SimTimeouts timeouts)
    : options_(options),
      runId_(runId),
      timeouts_(timeouts),
      password_(HeaderPassword(options.password)) {}

double DeviceSimulator::ElapsedSeconds() const {
  if (!loadStarted_.load()) return 0;
  const int64_t end = endNs_.load();
  const int64_t ns = end >= 0 ? end
                              : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - start_)
                                    .count();
  return static_cast<double>(ns) / 1e9;
}

std::vector<AckedBlock> DeviceSimulator::AckedBlocks() const {
  std::lock_guard<std::mutex> lock(blocksMu_);
  return acked_;
}

void DeviceSimulator::KeepBlocks(std::vector<AckedBlock>& blocks) {
  std::lock_guard<std::mutex> lock(blocksMu_);
  acked_.insert(acked_.end(), blocks.begin(), blocks.end());
  blocks.clear();
}

void DeviceSimulator::Pause(uint32_t ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopDevices_.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return;
    SleepMs(static_cast<uint32_t>(std::min<int64_t>(left, 50)));
  }
}

void DeviceSimulator::Finish(Socket& socket) {
  if (!socket.Valid()) return;
  socket.SendAll("FINISH");
  socket.Close();
}

Socket DeviceSimulator::Connect() {
  OsError error;
  Socket socket =
      ConnectTcp(options_.server.host, options_.server.port, timeouts_.connectMs, error);
  if (!socket.Valid()) {
    counters_.AddError(kErrorConnect);
    return socket;
  }
  if (!options_.proxySource.empty()) {
    // The options were checked: the address makes a line.
    const std::string line =
        ProxyV1Line(options_.proxySource, SourcePortFor(connections_++), options_.server.port)
            .value_or(kProxyV1Unknown);
    if (!socket.SendAll(line)) {
      counters_.AddError(kErrorClosed);
      socket.Close();
    }
  }
  return socket;
}

bool DeviceSimulator::ConnectAndIdentify(Socket& socket, uint32_t serial) {
  socket = Connect();
  if (!socket.Valid()) return false;
  if (!socket.SendAll(IdentifyMessage(serial, password_))) {
    counters_.AddError(kErrorClosed);
    socket.Close();
    return false;
  }
  const Reply reply =
      ReadReply(socket, wcIdentify, serial, password_, kDeviceAccept, true, timeouts_.replyMs);
  if (reply.outcome == Reply::Outcome::Expected) return true;
  CountFailure(counters_, reply);
  socket.Close();
  return false;
}

bool DeviceSimulator::SendBlock(Socket& socket, uint32_t serial, uint32_t& number,
                                std::vector<double>* latencies, std::vector<AckedBlock>& acked) {
  const UploadKind& kind = options_.kind;
  const uint32_t first = number;
  number += options_.records;
  const std::string message =
      UploadMessage(kind, runId_, serial, password_, first, options_.records);
  const Date weekAtSend = ThisWeek();
  const auto sent = std::chrono::steady_clock::now();
  // Counted as in flight until this function returns, whatever the answer.
  struct InFlight {
    std::atomic<uint64_t>& count;
    explicit InFlight(std::atomic<uint64_t>& c) : count(c) { ++count; }
    ~InFlight() { --count; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  } inFlight(counters_.inFlight);
  if (!socket.SendAll(message)) {
    counters_.AddError(kErrorClosed);
    socket.Close();
    return false;
  }
  const Reply reply =
      ReadReply(socket, kind.command, serial, password_,
                kind.framedAck ? kDataAccept : kPlainDataAccept, kind.framedAck, timeouts_.replyMs);
  if (reply.outcome != Reply::Outcome::Expected) {
    CountFailure(counters_, reply);
    // Whatever the server makes of this connection now, the next block starts afresh.
    socket.Close();
    return false;
  }
  if (latencies != nullptr) {
    ++counters_.acks;
    latencies->push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
  }
  if (!options_.verify.empty())
    acked.push_back(AckedBlock{serial, first, options_.records, weekAtSend, ThisWeek()});
  return true;
}

void DeviceSimulator::DeviceLoop(uint32_t serial) {
  using Clock = std::chrono::steady_clock;
  const std::optional<uint32_t> limit = options_.BlockLimit();
  // Whether failed blocks are sent again, and for how long a device keeps trying. (A plain
  // flag and duration: GCC 12 at -Os warns falsely that an optional one may be uninitialized.)
  const bool retrying = options_.retryForS.has_value();
  const auto retryFor = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.retryForS.value_or(0)));
  Socket socket;
  bool everIdentified = false;
  uint32_t number = 0;
  uint32_t blocks = 0;  // acknowledged, or (without retries) failed and left behind
  uint32_t sinceConnect = 0;
  uint32_t failures = 0;  // in a row
  Clock::time_point failingSince;
  bool resending = false;  // the next block is the failed one again, already counted
  std::vector<double> latencies;
  std::vector<AckedBlock> acked;
  const auto failed = [&] {
    if (failures++ == 0) failingSince = Clock::now();
  };
  // The first identification comes before any upload of any device.
  if (ConnectAndIdentify(socket, serial)) {
    everIdentified = true;
    ++counters_.identified;
  } else {
    failed();
  }
  ++devicesAttempted_;
  while (!loadStarted_.load()) SleepMs(5);
  while (!stopDevices_.load() && (!limit || blocks < *limit)) {
    const bool giveUp = retrying ? failures > 0 && Clock::now() - failingSince >= retryFor
                                 : failures >= kMaxFailuresInARow;
    if (giveUp) {
      counters_.AddError(kErrorGaveUp);
      // The blocks it will not send are blocks that were not acknowledged.
      if (limit) counters_.messages += *limit - blocks - (resending ? 1 : 0);
      break;
    }
    if (!socket.Valid()) {
      if (!ConnectAndIdentify(socket, serial)) {
        failed();
        Pause(timeouts_.retryPauseMs);
        continue;
      }
      if (!everIdentified) {
        everIdentified = true;
        ++counters_.identified;
      }
      sinceConnect = 0;
    }
    if (!resending) ++counters_.messages;
    const uint32_t first = number;
    const bool acknowledged = SendBlock(socket, serial, number, &latencies, acked);
    ++sinceConnect;
    if (acknowledged) {
      failures = 0;
      resending = false;
      ++blocks;
    } else {
      failed();
      // With retries the same records go again; without, the device goes on with new ones.
      resending = retrying;
      if (resending) {
        number = first;
      } else {
        ++blocks;
      }
    }
    if (options_.reconnectEvery != 0 && sinceConnect >= options_.reconnectEvery) Finish(socket);
    if (!acknowledged) {
      Pause(timeouts_.retryPauseMs);
    } else if (options_.intervalMs > 0 && (!limit || blocks < *limit)) {
      Pause(options_.intervalMs);
    }
  }
  Finish(socket);
  const int64_t end = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start_)
                          .count();
  int64_t latest = devicesEndNs_.load();
  while (end > latest && !devicesEndNs_.compare_exchange_weak(latest, end)) {
  }
  counters_.AddLatencies(latencies);
  KeepBlocks(acked);
}

void DeviceSimulator::IdleWorker(uint32_t first, uint32_t end) {
  std::vector<std::pair<uint32_t, Socket>> held;
  for (uint32_t i = first; i < end && !stopIdentifying_.load(); ++i) {
    const uint32_t serial = options_.IdleSerial(i);
    Socket socket;
    if (ConnectAndIdentify(socket, serial)) {
      held.emplace_back(serial, std::move(socket));
      ++counters_.idleHeld;
    }
    ++idleAttempted_;
  }
  while (!runEnded_.load()) SleepMs(20);
  // The run is over: each held connection proves it is still served with one block.
  std::vector<AckedBlock> acked;
  for (auto& [serial, socket] : held) {
    uint32_t number = 0;
    if (SendBlock(socket, serial, number, nullptr, acked)) ++counters_.idleAckedAfter;
    Finish(socket);
  }
  KeepBlocks(acked);
}

void DeviceSimulator::SlowWorker() {
  struct Slow {
    uint32_t serial;
    std::string bytes;  // an identification, sent one byte at a time, over and over
    size_t next = 0;
    Socket socket;
  };
  std::vector<Slow> slow;
  for (uint32_t i = 0; i < options_.slow; ++i) {
    const uint32_t serial = options_.SlowSerial(i);
    slow.push_back(Slow{serial, IdentifyMessage(serial, password_), 0, Socket()});
  }
  while (!runEnded_.load()) {
    const auto second = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (Slow& s : slow) {
      if (runEnded_.load()) break;
      if (s.socket.Valid() && s.socket.WaitReadable(0) == PollResult::Ready) {
        // Whatever the server sent is dropped; a close ends this connection.
        char sink[256];
        if (s.socket.Receive(sink, sizeof sink) <= 0) {
          ++counters_.slowClosed;
          s.socket.Close();
        }
      }
      if (!s.socket.Valid()) {
        s.socket = Connect();
        if (!s.socket.Valid()) continue;
        ++counters_.slowOpened;
        s.next = 0;
      }
      if (!s.socket.SendAll(&s.bytes[s.next], 1)) {
        ++counters_.slowClosed;
        s.socket.Close();
        continue;
      }
      s.next = (s.next + 1) % s.bytes.size();
    }
    while (!runEnded_.load() && std::chrono::steady_clock::now() < second) SleepMs(20);
  }
}

void DeviceSimulator::Run(const std::function<void()>& onTick,
                          const std::function<void()>& onReady) {
  using Clock = std::chrono::steady_clock;
  const auto identifyStart = Clock::now();
  std::vector<std::unique_ptr<FunctionThread>> devices;
  std::vector<std::unique_ptr<FunctionThread>> others;
  // Threads that cannot all be started end the ones already running before the error goes up.
  auto stopAll = [&] {
    stopIdentifying_ = true;
    stopDevices_ = true;
    start_ = Clock::now();
    loadStarted_ = true;
    runEnded_ = true;
    for (auto& t : devices) t->WaitFor();
    for (auto& t : others) t->WaitFor();
  };
  try {
    const uint32_t workers = std::min(options_.idle, kMaxIdleWorkers);
    for (uint32_t w = 0; w < workers; ++w) {
      const uint32_t first = options_.idle * w / workers;
      const uint32_t end = options_.idle * (w + 1) / workers;
      others.push_back(
          std::make_unique<FunctionThread>([this, first, end] { IdleWorker(first, end); }));
      others.back()->Resume();
    }
    if (options_.slow > 0) {
      others.push_back(std::make_unique<FunctionThread>([this] { SlowWorker(); }));
      others.back()->Resume();
    }
    for (uint32_t i = 0; i < options_.count; ++i) {
      const uint32_t serial = options_.firstSerial + i;
      devices.push_back(std::make_unique<FunctionThread>([this, serial] { DeviceLoop(serial); }));
      devices.back()->Resume();
    }
  } catch (...) {
    stopAll();
    throw;
  }

  // Identification.
  const auto identifyLimit = identifyStart + std::chrono::milliseconds(kIdentifyPhaseLimitMs);
  while (devicesAttempted_.load() < options_.count || idleAttempted_.load() < options_.idle) {
    if (Clock::now() >= identifyLimit) {
      // Each idle worker stops after the connection it is busy with; devices still busy with
      // their identification start uploading when they are through.
      stopIdentifying_ = true;
      break;
    }
    onTick();
    SleepMs(kTickMs);
  }
  if (counters_.identified.load() == options_.count && counters_.idleHeld.load() == options_.idle)
    onReady();

  // Uploads.
  start_ = Clock::now();
  loadStarted_ = true;
  const auto deadline = options_.durationS
                            ? start_ + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(*options_.durationS))
                            : Clock::time_point::max();
  for (;;) {
    if (Clock::now() >= deadline) stopDevices_ = true;
    const bool devicesDone =
        std::all_of(devices.begin(), devices.end(), [](const auto& t) { return t->Finished(); });
    // Without devices the uploads take no time, or the duration when one is given.
    const bool timeOver = options_.count > 0 || !options_.durationS || stopDevices_.load();
    if (devicesDone && timeOver) break;
    onTick();
    SleepMs(kTickMs);
  }
  endNs_ =
      options_.count > 0
          ? devicesEndNs_.load()
          : std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();

  // The idle connections' final blocks.
  runEnded_ = true;
  for (auto& t : devices) t->WaitFor();
  for (auto& t : others) {
    while (!t->Finished()) {
      onTick();
      SleepMs(kTickMs);
    }
    t->WaitFor();
  }
  onTick();
}

}  // namespace orbitrace::tools
