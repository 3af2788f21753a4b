#include "wifi/WiFiConnection.h"

#include <exception>
#include <memory>
#include <string>

#include "core/ProxyHandshake.h"

namespace orbitrace {

WiFiConnection::WiFiConnection(Socket socket, LogWriter& logWriter, const Settings& settings,
                               ConnContext& context, const Thread& runner,
                               const WiFiOptions& options)
    : socket_(std::move(socket)),
      runner_(runner),
      log_(logWriter),
      settings_(settings),
      context_(context),
      options_(options),
      link_(socket_),
      assembler_(WiFiEnv{link_, log_, runner.ThreadID(), settings_, context_, options_, &guard_}) {}

void WiFiConnection::Run() {
  try {
    ClientAddress client = AcceptedClient(socket_);
    if (settings_.ProxyProtocol && !TakeProxyHeader(client)) return;
    // A source that holds as many connections that never passed a password as it may gets no
    // more: closed at once, without a byte.
    if (!guard_.Open(context_.guard, client, context_.metrics.wifiPort)) {
      socket_.Close();
      return;
    }
    ReceiveLoop();
  } catch (const std::exception& e) {
    assembler_.ResetMessage();
    assembler_.LetFilesGo();
    socket_.Close();
    Log(kLevelALW, std::string("Исключение в TWiFiConnThread::Execute.") + e.what());
  }
}

bool WiFiConnection::TakeProxyHeader(ClientAddress& client) {
  return orbitrace::TakeProxyHeader(
      socket_, context_.clock, context_.metrics.wifiPort,
      [this](bool refused, const std::string& line) { Log(refused ? kLevelERR : kLevelINF, line); },
      client);
}

void WiFiConnection::ReceiveLoop() {
  const std::unique_ptr<char[]> buffer = AllocateBuffer(options_, kWiFiReceiveBufferSize);
  if (!buffer) {
    socket_.Close();
    Log(kLevelERR, "Нет памяти для буфера приема");
    Log(kLevelINF, "Соединение закрыто");
    return;
  }
  const Clock& clock = context_.clock;
  bool connected = true;
  uint32_t lastActivity = clock.TickCount();
  // The wait for data is at most one poll interval, so that the idle limit and a stop request
  // are looked at about once a second while the device is silent.
  const uint32_t waitMs = options_.pollIntervalMs == 0 ? 1 : options_.pollIntervalMs;
  while (!runner_.Terminated() && connected) {
    const long received = socket_.ReceiveWithin(buffer.get(), kWiFiReceiveBufferSize, waitMs);
    if (received > 0) {
      lastActivity = clock.TickCount();
      if (log_.Passes(LogChannel::WiFiLog, kLevelDVL))
        Log(kLevelDVL, WiFiText("Принят запрос %d байт", static_cast<int>(received)));
      if (!assembler_.DeviceConnRead(buffer.get(), static_cast<size_t>(received))) {
        connected = false;
        Log(kLevelDVL, "DeviceConnRead return error");
      }
    } else if (received == 0) {
      connected = false;
      Log(kLevelDVL, "Close on recv");
    } else if (received == Socket::kReceiveTimedOut) {
      // A device that is silent for a poll interval keeps no file open: the descriptors are
      // for the connections that are sending.
      assembler_.LetFilesGo();
    } else if (received == Socket::kReceiveWaitFailed) {
      connected = false;
      Log(kLevelINF, WiFiText("select error %d", socket_.LastError().code()));
    } else {
      connected = false;
      Log(kLevelDVL, WiFiText("Recv error %d", socket_.LastError().code()));
    }
    if (TickDiff(lastActivity, clock.TickCount()) > assembler_.IdleLimitMs()) {
      Log(kLevelINF, "Таймаут соединения");
      connected = false;
    }
  }
  assembler_.ResetMessage();
  assembler_.LetFilesGo();
  socket_.Close();
  Log(kLevelDVL, WiFiText("Term=%d, Con=%d", runner_.Terminated() ? 1 : 0, connected ? 1 : 0));
  Log(kLevelINF, "Соединение закрыто");
}

}  // namespace orbitrace
