#include "tools/DispatcherClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/Socket.h"
#include "wire/WireFormat.h"

namespace orbitrace::tools {

namespace {

using Steady = std::chrono::steady_clock;

// Milliseconds left until `deadline`, at least 1 while any is left, 0 when none is.
uint32_t MsLeft(Steady::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return left <= 0 ? 0 : static_cast<uint32_t>(std::max<int64_t>(left, 1));
}

}  // namespace

bool DispatcherClient::Exchange(const std::string& request, uint32_t minLength, uint32_t maxLength,
                                std::vector<uint8_t>& answer, std::string& error,
                                ExchangeFailure* failure) const {
  answer.clear();
  ExchangeFailure unused;
  ExchangeFailure& failed = failure != nullptr ? *failure : unused;
  failed = ExchangeFailure::None;
  const std::string where = server_.Text();
  char limit[32];
  std::snprintf(limit, sizeof limit, "%.1f s", timeoutMs_ / 1000.0);
  const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(timeoutMs_);

  OsError connectError;
  Socket socket = ConnectTcp(server_.host, server_.port, timeoutMs_, connectError);
  if (!socket.Valid()) {
    error = "cannot connect to " + where + ": " +
            (connectError.ok() ? std::string("no connection") : connectError.Text());
    failed = ExchangeFailure::Connect;
    return false;
  }
  const std::string sent = proxyLine_ + request;
  if (!socket.SendAllWithin(sent.data(), sent.size(), std::max<uint32_t>(MsLeft(deadline), 1))) {
    error = "sending the request to " + where + " failed: " + socket.LastError().Text();
    failed = ExchangeFailure::Send;
    return false;
  }

  // The length field first, then exactly as many bytes as it announces.
  uint8_t head[4];
  size_t have = 0;
  uint32_t length = 0;
  for (;;) {
    const size_t want = have < 4 ? 4 - have : length - have;
    if (have >= 4 && want == 0) break;
    const uint32_t left = MsLeft(deadline);
    if (left == 0) {
      error = "no complete answer from " + where + " within " + std::string(limit) + " (" +
              std::to_string(have) + " bytes arrived)";
      answer.clear();
      failed = ExchangeFailure::Timeout;
      return false;
    }
    uint8_t* into = have < 4 ? head + have : answer.data() + have;
    const long n = socket.ReceiveWithin(into, want, left);
    if (n == Socket::kReceiveTimedOut) continue;  // the deadline check above reports it
    if (n < 0) {
      error = "receiving the answer from " + where + " failed: " + socket.LastError().Text();
      answer.clear();
      failed = ExchangeFailure::Receive;
      return false;
    }
    if (n == 0) {
      error = have == 0 ? where + " closed the connection without an answer (request refused)"
                        : where + " closed the connection after " + std::to_string(have) + " of " +
                              (have < 4 ? std::string("at least 4") : std::to_string(length)) +
                              " answer bytes";
      answer.clear();
      failed = ExchangeFailure::Closed;
      return false;
    }
    have += static_cast<size_t>(n);
    if (have == 4 && answer.empty()) {
      length = GetU32(head);
      if (length < minLength || length > maxLength) {
        error = "answer from " + where + " announces " + std::to_string(length) +
                " bytes, outside " + std::to_string(minLength) + ".." + std::to_string(maxLength);
        failed = ExchangeFailure::Length;
        return false;
      }
      answer.resize(length);
      std::copy(head, head + 4, answer.begin());
    }
  }
  return true;
}

}  // namespace orbitrace::tools
