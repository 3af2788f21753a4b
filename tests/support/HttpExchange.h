// One request to an HTTP server on loopback, for the tests of the metrics endpoint.
#pragma once

#include <cstdint>
#include <string>

#include "TestSupport.h"

namespace orbitrace::test {

// Sends `head` (the request line and any header lines, without the blank line that ends them)
// with a Host line naming 127.0.0.1 and `port`, then `body`, on a connection of its own. The
// answer's head and as much body as its Content-Length gives (none for HEAD); what arrived
// when the server closed the connection or stayed silent for 5 s. The connection's end is not
// waited for: Wine's HTTP stack keeps every connection open after the answer, even for HTTP/1.0,
// and the Linux server keeps some (after a 400 or a 413). Under Wine the Host line must name the
// served address and port, or the request gets no answer at all.
inline std::string HttpExchange(uint16_t port, const std::string& head,
                                const std::string& body = "") {
  LoopbackClient client(port, 5000);
  const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (!client.Send(head + host + body)) return std::string();
  std::string answer;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const std::string more = client.Read(1);
    if (more.empty()) return answer;
    answer += more;
  }
  const size_t length = answer.find("\r\nContent-Length: ");
  if (length == std::string::npos || head.rfind("HEAD ", 0) == 0) return answer;
  return answer + client.Read(std::stoul(answer.substr(length + 18)));
}

}  // namespace orbitrace::test
