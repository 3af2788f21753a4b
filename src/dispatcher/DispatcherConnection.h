// One dispatcher client (the thread also called TDispConnProc, in the unit DicpConnThread). The
// connection reads what the client sends, puts the chunks together
// into one request, checks its framing, hands the complete request to the handler of its type,
// which sends the one answer, and then ends: a connection carries exactly one request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/ConnContext.h"
#include "core/Settings.h"
#include "dispatcher/DispEnv.h"
#include "logging/LogWriter.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

namespace orbitrace {

struct DispTimings {
  // Longest wait for the client to send anything.
  uint32_t receiveWaitMs = 30000;
  // Longest gap allowed between two chunks of one request (more than this drops it).
  uint32_t chunkGapMs = 20000;
  // Longest time an answer may make no progress because the client does not read it.
  uint32_t sendWaitMs = 30000;
};

// The request assembly and dispatch of one connection, apart from its socket: the thread feeds
// it the chunks it receives, and answers go out through `send`.
class DispatcherConnection {
 public:
  DispatcherConnection(const DispEnv& env, AnswerSender send, uint32_t chunkGapMs);

  // Takes one received chunk; false when the connection is to end (request handled, refused,
  // too long or too late).
  bool DispatcherConnRead(const uint8_t* chunk, size_t length);
  // Whether the part received so far of an incomplete request can still become a valid one.
  bool CheckRequest() const noexcept;
  // Hands a complete request to the handler of its type (also called RecoveryRequest, the name
  // its exception log line still carries); true when it was handled.
  bool DispatchRequest();

  // Drops any pending request.
  void Reset();

 private:
  DispEnv env_;
  AnswerSender send_;
  uint32_t chunkGapMs_;
  // The request being put together, exactly its announced length.
  std::unique_ptr<uint8_t[]> pending_;
  uint32_t expectedLength_ = 0;
  uint32_t receivedLength_ = 0;
  // Tick count when the last chunk of the pending request arrived.
  uint32_t lastChunkTick_ = 0;
};

// One dispatcher client on the thread that serves it: reads the chunks, feeds them to a
// DispatcherConnection and closes the socket when the connection ends.
class DispatcherClient {
 public:
  // `runner` is the thread that calls Run(): its ID is the one logged, and a stop request to it
  // ends the connection.
  DispatcherClient(Socket socket, LogWriter& logWriter, const Settings& settings,
                   ConnContext& context, const Thread& runner, DispTimings timings = {});
  DispatcherClient(const DispatcherClient&) = delete;
  DispatcherClient& operator=(const DispatcherClient&) = delete;

  // Serves the client until the connection ends.
  void Run();

 private:
  // Reads the PROXY header and announces the client it names; false (the client refused,
  // closed and logged) when there is no valid one.
  bool TakeProxyHeader(ClientAddress& client);

  // Size of the one receive buffer of a connection.
  static constexpr size_t kReceiveBufferSize = 0xFFFF;

  Socket socket_;
  const Thread& runner_;
  DispEnv env_;
  DispTimings timings_;
  // Its standing with the password penalties; the checks of its request go through it.
  GuardedConnection guard_;
  // Counted as open from creation until the connection is gone.
  OpenConnection open_{env_.context.metrics.dispatcherPort.open};
};

}  // namespace orbitrace
