/*
 * Sends the assisted-GPS file to a device in chunks, one at a time, and waits for each chunk's
 * acknowledgement before sending the next. The file is read whole at the start, and a missing or
 * wrong-sized file is answered with kEpoNoFile. Each chunk's payload is its offset and its length
 * followed by its bytes. A damaged-chunk acknowledgement makes the same chunk go out again. Any
 * other reply, a time-out or a wrong size stops the transfer. Only a transfer that reached the
 * file's end is closed with kEpoEnd and the file size.
 */
#include "wifi/WiFiEpoDelivery.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/FileSystem.h"
#include "wire/WiFiBytes.h"

namespace orbitrace {

namespace {

// The file read afresh; empty when it is missing, unreadable or not exactly the right size.
std::string ReadEpoFile(const std::string& path) {
  std::string content;
  if (!FileExists(path)) return content;
  File file;
  if (!file.Open(path, Access::Read, Share::ReadWrite, Disposition::OpenExisting)) return content;
  if (file.Size() != kEpoFileSize) return content;
  content.resize(kEpoFileSize);
  if (file.Read(content.data(), content.size()) != static_cast<int64_t>(kEpoFileSize)) {
    content.clear();
  }
  return content;
}

}  // namespace

std::string EpoFilePath(const Settings& settings) {
  return JoinPath(settings.ProgramDir, "agpsdata/MTK7d.EPO");
}

void DeliverEpo(const WiFiEnv& env, const WiFiRequest& request) {
  const std::string file = ReadEpoFile(EpoFilePath(env.settings));
  if (file.empty()) {
    SendFramed(env, request, kEpoNoFile, true);
    env.Log(request.serial, kLevelERR, "Ошибка отправки EPO файла - файл не найден");
    return;
  }
  // One buffer holds every outgoing chunk payload and the device's acknowledgements.
  std::string buffer(kEpoFileSize + kWiFiHeaderSize, '\0');
  uint32_t offset = 0;
  while (offset < kEpoFileSize) {
    // The last chunk carries only what is left; with 1,000-byte chunks and 500 bytes remaining,
    // length is 500.
    const uint32_t length = std::min(kEpoChunkSize, kEpoFileSize - offset);
    std::string payload;
    payload.reserve(kEpoChunkHeadSize + length);
    AppendU32(payload, offset);
    AppendU32(payload, length);
    payload.append(file, offset, length);
    SendFramed(env, request, payload, true);

    if (env.link.WaitReadable(env.options.epoAckTimeoutMs) != PollResult::Ready) break;
    const long got = env.link.Receive(buffer.data(), kEpoFileSize);
    // Only a reply of exactly kEpoAckSize bytes counts as an acknowledgement.
    if (got != static_cast<long>(kEpoAckSize)) break;
    const auto* ack = Bytes(buffer.data());
    if (std::memcmp(ack, kEpoChunkAccepted, sizeof kEpoChunkAccepted - 1) == 0) {
      // An acceptance must name the offset just sent; only then does the transfer move on.
      if (GetU32(ack + 4) != offset) break;
      offset += length;
    } else if (std::memcmp(ack, kEpoChunkDamaged, kEpoAckSize) != 0) {
      break;
    }
  }
  if (offset >= kEpoFileSize) {
    std::string end(kEpoEnd);
    AppendU32(end, kEpoFileSize);
    SendFramed(env, request, end, true);
  }
  env.Log(request.serial, kLevelINF, "Отправлен EPO файл");
}

}  // namespace orbitrace
