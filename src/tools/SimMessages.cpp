#include "tools/SimMessages.h"

#include <chrono>
#include <cstring>

#include "wire/WeekFiles.h"
#include "wire/WireFormat.h"

namespace orbitrace::tools {

namespace {

// Longest reply text taken as a reply; anything longer is no answer of this server.
constexpr size_t kMaxReplyText = 1024;

uint32_t CheckWord(uint32_t runId, uint32_t serial, uint32_t number) {
  uint32_t h = runId ^ 0x9E3779B9u;
  h = (h ^ serial) * 0x85EBCA6Bu;
  h = (h ^ number) * 0xC2B2AE35u;
  return h ^ (h >> 16);
}

}  // namespace

bool UploadKindOf(uint8_t command, UploadKind& kind) {
  if (command != wcDataBin && command != wcDataSbinFramed && command != wcDataSbin) return false;
  const WeekFileFormat file = WeekFileOf(command);
  kind = UploadKind{command, file.recordSize, file.extension, command == wcDataSbinFramed};
  return true;
}

std::string MakeRecord(uint32_t runId, uint32_t serial, uint32_t number, size_t recordSize) {
  std::string record(recordSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(record.data());
  PutU32(p, runId);
  PutU32(p + 4, serial);
  PutU32(p + 8, number);
  if (recordSize >= 16) PutU32(p + 12, CheckWord(runId, serial, number));
  return record;
}

bool ParseRecord(const unsigned char* record, size_t recordSize, uint32_t runId, uint32_t& serial,
                 uint32_t& number) {
  if (recordSize < 12 || GetU32(record) != runId) return false;
  serial = GetU32(record + 4);
  number = GetU32(record + 8);
  return recordSize < 16 || GetU32(record + 12) == CheckWord(runId, serial, number);
}

std::array<char, 8> HeaderPassword(std::string_view password) {
  std::array<char, 8> out;
  out.fill(' ');
  std::memcpy(out.data(), password.data(), std::min(password.size(), out.size()));
  return out;
}

std::string BuildMessage(uint8_t command, uint32_t serial, const std::array<char, 8>& password,
                         std::string_view data) {
  WiFiHeader header;
  header.totalLength = static_cast<uint32_t>(kWiFiHeaderSize + data.size());
  header.command = command;
  header.headerLength = static_cast<uint16_t>(kWiFiHeaderSize);
  header.checksum = WiFiChecksum(data.data(), data.size());
  header.serial = serial;
  header.password = password;
  std::string message(kWiFiHeaderSize, '\0');
  StoreWiFiHeader(header, reinterpret_cast<unsigned char*>(message.data()));
  message.append(data);
  return message;
}

std::string IdentifyMessage(uint32_t serial, const std::array<char, 8>& password) {
  return BuildMessage(wcIdentify, serial, password, {});
}

std::string UploadMessage(const UploadKind& kind, uint32_t runId, uint32_t serial,
                          const std::array<char, 8>& password, uint32_t firstNumber,
                          uint32_t count) {
  std::string data;
  data.reserve(count * kind.recordSize + kWiFiTrailerSize);
  for (uint32_t i = 0; i < count; ++i)
    data += MakeRecord(runId, serial, firstNumber + i, kind.recordSize);
  if (EndsInChecksumTrailer(kind.command, serial)) {
    uint8_t trailer[kWiFiTrailerSize];
    PutU16(trailer, WiFiChecksum(data.data(), data.size()));
    data.append(reinterpret_cast<const char*>(trailer), kWiFiTrailerSize);
  }
  return BuildMessage(kind.command, serial, password, data);
}

uint32_t MaxRecordsPerMessage(const UploadKind& kind) {
  return static_cast<uint32_t>((kWiFiMaxMessage - kWiFiHeaderSize - kWiFiTrailerSize) /
                               kind.recordSize);
}

bool JudgeReply(std::string_view bytes, uint8_t command, uint32_t serial,
                const std::array<char, 8>& password, std::string_view expected, bool framed,
                size_t& need, Reply& reply) {
  if (!framed) {
    if (expected.substr(0, bytes.size()) == bytes) {
      if (bytes.size() == expected.size()) {
        reply = Reply{Reply::Outcome::Expected, std::string(expected)};
        return true;
      }
      need = expected.size() - bytes.size();
      return false;
    }
    // Not the plain acknowledgement: it may still be a framed reply with another text.
  }
  if (bytes.size() < kWiFiHeaderSize) {
    need = kWiFiHeaderSize - bytes.size();
    return false;
  }
  const WiFiHeader header = ParseWiFiHeader(reinterpret_cast<const unsigned char*>(bytes.data()));
  const bool echoes = (header.command & 0xFF) == command && header.serial == serial &&
                      header.password == password && header.headerLength == kWiFiHeaderSize;
  if (!echoes || header.totalLength < kWiFiHeaderSize ||
      header.totalLength > kWiFiHeaderSize + kMaxReplyText) {
    reply = Reply{Reply::Outcome::Bad, {}};
    return true;
  }
  if (bytes.size() < header.totalLength) {
    need = header.totalLength - bytes.size();
    return false;
  }
  const std::string_view text = bytes.substr(kWiFiHeaderSize, header.totalLength - kWiFiHeaderSize);
  // The checksum field is 0 or the checksum of the text, whichever the reply uses.
  if (bytes.size() > header.totalLength ||
      (header.checksum != 0 && header.checksum != WiFiChecksum(text.data(), text.size()))) {
    reply = Reply{Reply::Outcome::Bad, {}};
    return true;
  }
  reply =
      Reply{text == expected ? Reply::Outcome::Expected : Reply::Outcome::Other, std::string(text)};
  return true;
}

Reply ReadReply(Socket& socket, uint8_t command, uint32_t serial,
                const std::array<char, 8>& password, std::string_view expected, bool framed,
                uint32_t timeoutMs) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string bytes;
  size_t need = framed ? kWiFiHeaderSize : expected.size();
  Reply reply;
  char buffer[kWiFiHeaderSize + kMaxReplyText];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return Reply{Reply::Outcome::Timeout, {}};
    // Exactly what is still wanted, so that nothing of a later reply is taken.
    const long n = socket.ReceiveWithin(buffer, std::min(need, sizeof buffer),
                                        static_cast<uint32_t>(left.count()));
    if (n == Socket::kReceiveTimedOut) return Reply{Reply::Outcome::Timeout, {}};
    if (n <= 0) return Reply{Reply::Outcome::Closed, {}};
    bytes.append(buffer, static_cast<size_t>(n));
    if (JudgeReply(bytes, command, serial, password, expected, framed, need, reply)) return reply;
  }
}

}  // namespace orbitrace::tools
