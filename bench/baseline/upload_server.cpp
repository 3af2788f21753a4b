// Baseline for WiFi uploads: a thread per connection that reads each message, answers an
// identification with "DEVICE_ACCEPT", and for a data block opens the device's file, appends the
// block, closes the file and answers "DATA_ACCEPT" (framed for command 4, plain text for 1 and
// 6). No device list, no password, no repeat removal, no lock.
//
// Usage: upload_server PORT DATADIR

#include <fcntl.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "baseline_net.h"
#include "wire/WiFiWire.h"

namespace {

using orbitrace::WiFiHeader;

// A framed reply: the request's header fields echoed around `text`.
std::string Framed(const WiFiHeader& request, const char* text, bool withChecksum) {
  const size_t n = std::strlen(text);
  WiFiHeader h = request;
  h.totalLength = static_cast<uint32_t>(orbitrace::kWiFiHeaderSize + n);
  h.command = request.command & 0xFF;
  h.headerLength = orbitrace::kWiFiHeaderSize;
  h.checksum = withChecksum ? orbitrace::WiFiChecksum(text, n) : 0;
  std::string frame(orbitrace::kWiFiHeaderSize, '\0');
  orbitrace::StoreWiFiHeader(h, reinterpret_cast<unsigned char*>(frame.data()));
  return frame.append(text, n);
}

void Serve(int fd, std::string dataDir) {
  unsigned char head[orbitrace::kWiFiHeaderSize];
  std::vector<char> body;
  while (baseline::ReadExactly(fd, head, sizeof head)) {
    const WiFiHeader h = orbitrace::ParseWiFiHeader(head);
    if (h.totalLength < sizeof head || h.totalLength > orbitrace::kWiFiMaxMessage) break;
    body.resize(h.totalLength - sizeof head);
    if (!baseline::ReadExactly(fd, body.data(), body.size())) break;
    const int command = h.command & 0xFF;
    std::string reply;
    if (command == orbitrace::wcIdentify) {
      reply = Framed(h, "DEVICE_ACCEPT", false);
    } else {
      const std::string path = dataDir + "/" + baseline::Serial7(h.serial) + ".sbin";
      const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (file < 0) continue;
      const bool written =
          write(file, body.data(), body.size()) == static_cast<ssize_t>(body.size());
      close(file);
      if (!written) continue;
      reply = command == orbitrace::wcDataSbinFramed ? Framed(h, "DATA_ACCEPT", true)
                                                     : std::string("DATA ACCEPT\r\n");
    }
    if (!baseline::SendAll(fd, reply.data(), reply.size())) break;
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  return baseline::ServeThreadPerConnection(argc, argv, "upload_server PORT DATADIR", Serve);
}
