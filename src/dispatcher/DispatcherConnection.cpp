/*
 * Puts a dispatcher request together from the chunks a client sends and serves it, one request per
 * connection. DispatcherClient::Run accepts the client, takes the PROXY header when configured,
 * registers the source with the password guard and feeds each received chunk to
 * DispatcherConnection::DispatcherConnRead. That method keeps a pending buffer of the announced
 * length, runs CheckRequest on the part received after each chunk and, once the request is
 * complete, passes it to DispatchRequest, which picks the handler by type. A false from
 * DispatcherConnRead ends the receive loop and the socket is closed.
 */
#include "dispatcher/DispatcherConnection.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/ProxyHandshake.h"
#include "dispatcher/DispHandlers.h"
#include "wire/DispProtocol.h"
#include "wire/WireFormat.h"

namespace orbitrace {

// ---- DispatcherConnection ----

DispatcherConnection::DispatcherConnection(const DispEnv& env, AnswerSender send,
                                           uint32_t chunkGapMs)
    : env_(env), send_(std::move(send)), chunkGapMs_(chunkGapMs) {}

// Afterwards the next chunk is taken as the start of a new request.
void DispatcherConnection::Reset() {
  pending_.reset();
  expectedLength_ = 0;
  receivedLength_ = 0;
}

bool DispatcherConnection::DispatcherConnRead(const uint8_t* chunk, size_t length) {
  try {
    const uint32_t now = env_.context.clock.TickCount();
    // The gap is measured from the previous chunk, not from the first, so a slow but steady client
    // is not cut off.
    if (pending_ && TickDiff(lastChunkTick_, now) > chunkGapMs_) {
      Reset();
      env_.Log(kLevelDVL, "Таймаут соединения.");
      return false;
    }
    if (!pending_) {
      // A start that is too short or announces an impossible request is dropped; the next chunk
      // is taken as a new start.
      if (length < 6) return true;
      // The first chunk must hold the 4-byte total and the 2-byte type; a chunk longer than that
      // total, a total below the header or above kMaxRequestLength, or a body that is not a whole
      // number of elements is ignored.
      const uint32_t total = GetU32(chunk);
      const uint32_t elementSize = ElementSize(GetU16(chunk + 4));
      if (length > total || total < kRequestHeaderSize || total > kMaxRequestLength ||
          (total - kRequestHeaderSize) % elementSize != 0)
        return true;
      // Allocated once at the announced total, so later chunks are copied in without growing it.
      pending_.reset(new uint8_t[total]);
      std::copy(chunk, chunk + length, pending_.get());
      expectedLength_ = total;
      receivedLength_ = static_cast<uint32_t>(length);
      lastChunkTick_ = now;
    } else {
      // Written as a difference so it cannot overflow, since receivedLength_ never exceeds
      // expectedLength_; a chunk past the announced total ends the connection.
      if (length > expectedLength_ - receivedLength_) {
        Reset();
        env_.Log(kLevelDVL, "Неверная длинна.");
        return false;
      }
      std::copy(chunk, chunk + length, pending_.get() + receivedLength_);
      receivedLength_ += static_cast<uint32_t>(length);
      lastChunkTick_ = now;
    }

    // A complete request ends the connection whether or not it was handled.
    if (receivedLength_ == expectedLength_) {
      env_.Log(kLevelDVL, "Запрос корректный.");
      if (!DispatchRequest()) env_.Log(kLevelDVL, "Запрос не обработан.");
      Reset();
      return false;
    }
    env_.Log(kLevelDVL, "Запрос незавершенный.");
    // Checking after every chunk refuses a malformed request before all of its bytes arrive.
    if (CheckRequest()) return true;
    Reset();
    env_.Log(kLevelDVL, "Запрос не корректный.");
    return false;
  } catch (const std::exception& e) {
    Reset();
    env_.LogException("DispatcherConnRead.", e.what());
    return false;
  }
}

bool DispatcherConnection::CheckRequest() const noexcept {
  const uint32_t received = receivedLength_;
  // Fewer than 6 bytes cannot be judged yet; each later check runs only once the bytes it reads
  // have arrived, and a short tail is never an error.
  if (received < 6) return true;
  const uint8_t* r = pending_.get();
  const uint16_t type = GetU16(r + 4);
  if (!IsKnownRequestType(type)) return false;
  if (received < kRequestHeaderSize) return true;
  const uint32_t count = GetU32(r + 6);
  const uint32_t elementSize = ElementSize(type);
  // The announced total must equal the header plus count elements, compared in 64 bits so the
  // product cannot wrap, and count may not exceed kMaxElements.
  if ((expectedLength_ - kRequestHeaderSize) % elementSize != 0 ||
      static_cast<uint64_t>(expectedLength_) !=
          static_cast<uint64_t>(elementSize) * count + kRequestHeaderSize ||
      count > kMaxElements)
    return false;
  uint32_t offset = kRequestHeaderSize;
  // Example: with 8 bytes of an element in, its size field and serial are checked and the loop
  // stops there.
  for (uint32_t i = 0; i < count; ++i, offset += elementSize) {
    const uint32_t arrived = received - offset;
    if (received <= offset || arrived < 4) break;
    if (GetU32(r + offset) != elementSize) return false;
    if (arrived < 8) break;
    if (!ValidSerial(GetU32(r + offset + 4))) return false;
    if (arrived < elementSize) break;
  }
  return true;
}

bool DispatcherConnection::DispatchRequest() {
  const uint8_t* r = pending_.get();
  const uint16_t type = GetU16(r + 4);
  // An unknown type is neither counted in the metrics nor handled.
  if (!IsKnownRequestType(type)) return false;
  env_.context.metrics.CountDispRequest(type);
  switch (type) {
    case kReqSetRoute:
      return RouteRecord(env_, r, receivedLength_, send_);
    case kReqLastPosition:
      return GetLastPosition(env_, r, receivedLength_, send_);
    // Every other known type goes to DataRequest.
    default:
      return DataRequest(env_, r, receivedLength_, send_);
  }
}

// ---- DispatcherClient ----

DispatcherClient::DispatcherClient(Socket socket, LogWriter& logWriter, const Settings& settings,
                                   ConnContext& context, const Thread& runner, DispTimings timings)
    : socket_(std::move(socket)),
      runner_(runner),
      env_{logWriter, settings, context, runner.ThreadID()},
      timings_(timings) {}

bool DispatcherClient::TakeProxyHeader(ClientAddress& client) {
  return orbitrace::TakeProxyHeader(
      socket_, env_.context.clock, env_.context.metrics.dispatcherPort,
      [this](bool refused, const std::string& line) {
        env_.Log(refused ? kLevelERR : kLevelINF, line);
      },
      client);
}

void DispatcherClient::Run() {
  try {
    ClientAddress client = AcceptedClient(socket_);
    // With the PROXY protocol on, the client address comes from its header; without a valid one
    // the connection ends here.
    if (env_.settings.ProxyProtocol && !TakeProxyHeader(client)) return;
    // A source that holds as many connections that never passed a password as it may gets no
    // more: closed at once, without a byte.
    if (!guard_.Open(env_.context.guard, client, env_.context.metrics.dispatcherPort)) {
      socket_.Close();
      return;
    }
    env_.guard = &guard_;
    // A client that stops reading its answer may not keep the connection (and the answer's
    // memory) for ever.
    DispatcherConnection connection(
        env_,
        [this](const uint8_t* data, size_t size) {
          // An answer that leaves out elements refused by a penalty goes a moment later.
          guard_.PauseAfterRefusals();
          return socket_.SendAllWithin(data, size, timings_.sendWaitMs);
        },
        timings_.chunkGapMs);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReceiveBufferSize]);
    bool goOn = true;
    while (goOn && !runner_.Terminated()) {
      // Waits at least 1 ms even when receiveWaitMs is 0; nothing received in time, a closed peer
      // or an error ends the loop.
      const long got = socket_.ReceiveOrWait(buffer.get(), kReceiveBufferSize,
                                             std::max<uint32_t>(timings_.receiveWaitMs, 1));
      if (got <= 0) break;
      env_.Logf(kLevelDVL, "Принят запрос %d б.", static_cast<int>(got));
      goOn = connection.DispatcherConnRead(buffer.get(), static_cast<size_t>(got));
    }
  } catch (const std::exception& e) {
    env_.LogException("TDispConnProc::Execute.", e.what());
  }
  guard_.PauseAfterRefusals();  // a request refused without an answer
  socket_.Close();
  env_.Log(kLevelDVL, "Соединение закрыто.");
}

}  // namespace orbitrace
