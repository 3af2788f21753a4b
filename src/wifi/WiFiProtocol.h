// What every handler of a WiFi connection shares besides the message bytes: why a device is
// refused, the receive buffer and the idle limit a command sets, the peer link (IWiFiLink,
// SocketLink), a connection's tunables (WiFiOptions) and the environment its handlers work in
// (WiFiEnv: link, log, settings, connection context), the sending of replies and the formatting
// of log texts. The bytes themselves (header, commands and their checks, checksum rules, reply
// frames and texts, the assisted-GPS exchange) are in wire/WiFiWire.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/ConnContext.h"
#include "core/Settings.h"
#include "logging/LogWriter.h"
#include "platform/FileSystem.h"
#include "platform/Socket.h"
#include "wire/DeviceNames.h"
#include "wire/WiFiWire.h"

namespace orbitrace {

// Why the last accepted header's device is refused.
enum WiFiRejectReason : uint8_t {
  rrNone = 0,
  rrNotServed = 1,
  rrBadPassword = 2,
};

inline constexpr size_t kWiFiReceiveBufferSize = 65535;

inline constexpr uint32_t kIdleLimitShort = 30000;
inline constexpr uint32_t kIdleLimitIdentify = 60000;
inline constexpr uint32_t kIdleLimitLong = 3600000;

// The silence a connection tolerates is its own, set by its last header; a connection that has
// sent no header yet gets kIdleLimitIdentify.
// The limit a header's command byte sets (for any byte, valid or not).
uint32_t IdleLimitForCommand(uint8_t command);

// The peer end of a WiFi connection as the handlers use it.
class IWiFiLink {
 public:
  virtual ~IWiFiLink() = default;
  // Sends every byte; a failure is not reported (the next receive notices a dead peer).
  virtual void Send(const void* data, size_t size) = 0;
  virtual PollResult WaitReadable(uint32_t timeoutMs) = 0;
  // One receive: the byte count, 0 when the peer closed, -1 on failure.
  virtual long Receive(void* buffer, size_t size) = 0;
  // The error of the last failed wait or receive.
  virtual OsError LastError() const = 0;
};

// A connected socket as a link.
class SocketLink final : public IWiFiLink {
 public:
  explicit SocketLink(Socket& socket) : socket_(socket) {}
  void Send(const void* data, size_t size) override { socket_.SendAll(data, size); }
  PollResult WaitReadable(uint32_t timeoutMs) override { return socket_.WaitReadable(timeoutMs); }
  long Receive(void* buffer, size_t size) override { return socket_.Receive(buffer, size); }
  OsError LastError() const override { return socket_.LastError(); }

 private:
  Socket& socket_;
};

// Tunables of a WiFi connection; the defaults are the service's values. Tests shorten them.
struct WiFiOptions {
  // Longest wait for the socket to become readable before the idle test runs again.
  uint32_t pollIntervalMs = 1000;
  // Longest wait for a device's acknowledgement of an assisted-GPS chunk.
  uint32_t epoAckTimeoutMs = 10000;
  // Allocates a message's data buffer; nullptr when it cannot be had.
  std::unique_ptr<char[]> (*allocate)(size_t size) = nullptr;  // nullptr: operator new (nothrow)
  // Makes an appended file's bytes durable (with SyncWrites); the failure, if any.
  OsError (*syncData)(File& file) = nullptr;  // nullptr: File::SyncData
  // How long an upload's file that another holder keeps open is tried again, in pauses of
  // 5 ms doubling each time; 0: not at all.
  uint32_t sharingRetryMs = 160;
  // Waits `ms` before such a try.
  std::function<void(uint32_t ms)> pauseBeforeRetry;  // empty: SleepMs
};

// A buffer of `size` bytes from the options' allocator; nullptr when it cannot be had.
std::unique_ptr<char[]> AllocateBuffer(const WiFiOptions& options, size_t size);

// Everything the handlers of one connection use.
struct WiFiEnv {
  IWiFiLink& link;
  LogWriter& log;
  uint32_t threadId;
  const Settings& settings;
  ConnContext& context;
  WiFiOptions options;
  // The connection's standing with the password penalties; null: checks are not guarded.
  GuardedConnection* guard = nullptr;

  void Log(uint32_t serial, int level, std::string_view text) const {
    log.AddWiFiRecord(threadId, serial, level, text);
  }
  // Whether a record of `level` would be written: a text that would be dropped is not formatted.
  bool Logs(int level) const { return log.Passes(LogChannel::WiFiLog, level); }
};

// A framed reply (BuildWiFiFrame), or a plain text, to the request's device.
void SendFramed(const WiFiEnv& env, const WiFiRequest& request, std::string_view payload,
                bool withChecksum);
void SendPlain(const WiFiEnv& env, std::string_view text);

// printf-style formatting of a log text.
std::string WiFiText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orbitrace
