/*
 * Reads the PROXY header off a newly accepted socket and turns it into the client that log lines
 * show. ReadProxyHeader peeks at what has arrived, passes the bytes to ParseProxyHeader, and then
 * receives exactly the header's bytes, so nothing the protocol sends after it is consumed.
 * TakeProxyHeader wraps this for a listening port: it counts and closes refused connections,
 * passes the line to the caller's log, and hands back the client. ClientLine and PeerClientLine
 * build the log text used on both outcomes.
 */
#include "core/ProxyHandshake.h"

#include "core/ProxyHeader.h"

namespace orbitrace {

namespace {

// No client from a header is known here, so the line names the socket's own peer and the client
// stays default.
ProxyHandshake Refused(const Socket& socket, std::string_view why) {
  return ProxyHandshake{false, PeerClientLine(socket, std::string(kClientRefused) += why), {}};
}

}  // namespace

std::string ClientLine(std::string_view address, uint16_t port, std::string_view what) {
  // Any colon marks IPv6 and gets brackets, e.g. "2001:db8::1" and port 443 give
  // "[2001:db8::1]:443".
  const bool v6 = address.find(':') != std::string_view::npos;
  std::string line = "Клиент ";
  if (v6) line += '[';
  line += address;
  if (v6) line += ']';
  line += ':';
  line += std::to_string(port);
  line += ' ';
  line += what;
  return line;
}

std::string PeerClientLine(const Socket& socket, std::string_view what) {
  std::string address = "0.0.0.0";
  uint16_t port = 0;
  socket.PeerAddress(address, port);
  return ClientLine(address, port, what);
}

ProxyHandshake ReadProxyHeader(Socket& socket, const Clock& clock, uint32_t waitMs) {
  // Each round looks at what has arrived without taking it. A complete header is then taken
  // with one receive of exactly its remaining length; bytes that are all header but not yet a
  // whole one are taken too, so that the next wait sleeps until more come.
  uint8_t header[kProxyHeaderMaxLength];
  size_t taken = 0;
  const uint32_t start = clock.TickCount();
  for (;;) {
    // The wait shrinks each round: with waitMs 5000 and 4200 already elapsed, the next wait is 800
    // ms; once elapsed reaches waitMs, no wait is made.
    const uint32_t elapsed = TickDiff(start, clock.TickCount());
    const PollResult wait =
        elapsed >= waitMs ? PollResult::Timeout : socket.WaitReadable(waitMs - elapsed);
    if (wait == PollResult::Timeout) {
      return Refused(socket, "заголовок PROXY не получен за " + std::to_string(waitMs) + " мс");
    }
    if (wait == PollResult::Failed) return Refused(socket, "ошибка ожидания заголовка PROXY");
    // Bytes taken in earlier rounds are already off the socket, so this peek returns what follows
    // them and stores it right after them.
    const long seen = socket.Peek(header + taken, sizeof header - taken);
    if (seen < 0) return Refused(socket, "ошибка приема заголовка PROXY");
    if (seen == 0) {
      return Refused(socket, taken == 0 ? "соединение закрыто без заголовка PROXY"
                                        : "заголовок PROXY оборван");
    }
    const ProxyHeader parsed = ParseProxyHeader(header, taken + static_cast<size_t>(seen));
    if (parsed.status == ProxyParse::Invalid) return Refused(socket, ProxyFaultText(parsed.fault));
    // For a complete header only its remainder is taken, e.g. length 54 with 20 taken receives 34.
    // Otherwise all peeked bytes are header bytes and are taken.
    const size_t want =
        parsed.status == ProxyParse::Done ? parsed.length - taken : static_cast<size_t>(seen);
    // A short or failed receive refuses, because the buffer would no longer match the socket.
    if (socket.Receive(header + taken, want) != static_cast<long>(want))
      return Refused(socket, "ошибка приема заголовка PROXY");
    taken += want;
    if (parsed.status == ProxyParse::Done) {
      // A header without a client (v1 UNKNOWN, v2 LOCAL or UNSPEC) keeps the accepted socket's
      // peer.
      if (!parsed.carriesAddress)
        return ProxyHandshake{true, PeerClientLine(socket, kClientConnected),
                              AcceptedClient(socket)};
      return ProxyHandshake{true,
                            ClientLine(parsed.sourceAddress, parsed.sourcePort, kClientConnected),
                            ClientAddress::Parse(parsed.sourceAddress)};
    }
  }
}

bool TakeProxyHeader(Socket& socket, const Clock& clock, PortMetrics& port,
                     const std::function<void(bool refused, const std::string& line)>& log,
                     ClientAddress& client) {
  const ProxyHandshake handshake = ReadProxyHeader(socket, clock);
  if (!handshake.accepted) {
    port.refusedProxy.Inc();
    // The socket is closed before the line is logged; the refused flag passed to log mirrors this
    // branch.
    socket.Close();
  }
  log(!handshake.accepted, handshake.line);
  // On refusal this is the default ClientAddress from the handshake.
  client = handshake.client;
  return handshake.accepted;
}

ClientAddress AcceptedClient(const Socket& socket) {
  uint32_t address = 0;
  uint16_t port = 0;
  // An unknown peer comes back as a default ClientAddress.
  return socket.AcceptedPeer(address, port) ? ClientAddress::IPv4(address) : ClientAddress();
}

}  // namespace orbitrace
