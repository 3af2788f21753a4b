// The start of a connection that comes through a TCP load balancer speaking the PROXY
// protocol: the header is read off the socket, exactly, within a time limit, and tells the
// client the log lines then show. Also the lines that announce or refuse a client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/ClientAddress.h"
#include "core/Metrics.h"
#include "platform/Clock.h"
#include "platform/Socket.h"

namespace orbitrace {

// How long a connection may take to send its whole header.
inline constexpr uint32_t kProxyHeaderWaitMs = 5000;

struct ProxyHandshake {
  bool accepted = false;
  // The line for the connection's log: "Клиент <address>:<port> подключен" with the client
  // the header carries (the socket's own peer for a header without one), or
  // "Клиент <peer>:<port> отклонен: <why>".
  std::string line;
  // The client, when accepted: the one the header carries, else the socket's own peer.
  ClientAddress client;
};

// Reads the PROXY header at the start of `socket`, waiting at most `waitMs` (by `clock`) for all
// of it. The header's bytes are taken off the socket and nothing after them: what the client
// sent next is left for the connection's first receive. Sends nothing.
ProxyHandshake ReadProxyHeader(Socket& socket, const Clock& clock,
                               uint32_t waitMs = kProxyHeaderWaitMs);

// The start of a connection on a port that takes clients through a balancer: reads the header
// as ReadProxyHeader does and hands its line to `log` with whether the client was refused. A
// refused client is counted in `port` and its socket closed. True when the connection goes on;
// `client` is then the client the header names.
bool TakeProxyHeader(Socket& socket, const Clock& clock, PortMetrics& port,
                     const std::function<void(bool refused, const std::string& line)>& log,
                     ClientAddress& client);

// The peer of a socket that ListeningSocket::Accept() gave (unknown for any other).
ClientAddress AcceptedClient(const Socket& socket);

// "Клиент <address>:<port> <what>"; an IPv6 address is written in brackets.
std::string ClientLine(std::string_view address, uint16_t port, std::string_view what);
// The same for the socket's own peer (0.0.0.0:0 when it is unknown).
std::string PeerClientLine(const Socket& socket, std::string_view what);

inline constexpr char kClientConnected[] = "подключен";
inline constexpr char kClientRefused[] = "отклонен: ";

}  // namespace orbitrace
