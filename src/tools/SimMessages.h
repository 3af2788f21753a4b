// What a simulated device puts on the WiFi port and what it expects back: its records (unique per
// run, device and record number, so that the server's repeat removal never drops one), the
// identification and upload messages, and the reading and judging of the server's replies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Socket.h"
#include "wire/WiFiWire.h"

namespace orbitrace::tools {

// The upload command a run uses and what follows from it.
struct UploadKind {
  uint8_t command = wcDataSbinFramed;
  size_t recordSize = 16;
  const char* extension = "sbin";
  bool framedAck = true;  // "DATA_ACCEPT" in a frame; else the plain "DATA ACCEPT\r\n"
};
// Commands 1, 4 and 6; nothing else is an upload of records.
bool UploadKindOf(uint8_t command, UploadKind& kind);

// A record of a run: u32 run id, u32 serial, u32 record number, and for 16-byte records a u32
// check word mixed from the three. Little-endian.
std::string MakeRecord(uint32_t runId, uint32_t serial, uint32_t number, size_t recordSize);
// True when `record` (recordSize bytes) is one MakeRecord made for `runId`; gives its serial and
// number.
bool ParseRecord(const unsigned char* record, size_t recordSize, uint32_t runId, uint32_t& serial,
                 uint32_t& number);

// The device's password as the header carries it: padded with spaces to 8 bytes.
std::array<char, 8> HeaderPassword(std::string_view password);

// A whole message: the 22-byte header (with the checksum of `data`) followed by `data`.
std::string BuildMessage(uint8_t command, uint32_t serial, const std::array<char, 8>& password,
                         std::string_view data);
std::string IdentifyMessage(uint32_t serial, const std::array<char, 8>& password);
// The upload of `count` records numbered from `firstNumber`. Commands 1 and 6 from serials that
// need it end the data block in the checksum trailer.
std::string UploadMessage(const UploadKind& kind, uint32_t runId, uint32_t serial,
                          const std::array<char, 8>& password, uint32_t firstNumber,
                          uint32_t count);
// The largest record count one upload may carry (the whole message stays within 3 MiB).
uint32_t MaxRecordsPerMessage(const UploadKind& kind);

// What came back for a request.
struct Reply {
  enum class Outcome {
    Expected,  // the acknowledgement the request asked for
    Other,     // a well-formed reply with another text (`text`), such as "DEVICE_REJECT"
    Timeout,   // nothing whole arrived in time
    Closed,    // the server closed the connection (or it failed)
    Bad,       // bytes that are no reply to this request
  };
  Outcome outcome = Outcome::Bad;
  std::string text;
};

// Judges the bytes received so far for a request of `command` from `serial` expecting
// `expected`, framed or plain. Sets `need` to the byte count still wanted when the bytes are a
// proper start of a reply and returns false; returns true with `reply` set once they decide it.
bool JudgeReply(std::string_view bytes, uint8_t command, uint32_t serial,
                const std::array<char, 8>& password, std::string_view expected, bool framed,
                size_t& need, Reply& reply);

// Reads one reply from `socket` within `timeoutMs` and judges it as JudgeReply does.
Reply ReadReply(Socket& socket, uint8_t command, uint32_t serial,
                const std::array<char, 8>& password, std::string_view expected, bool framed,
                uint32_t timeoutMs);

}  // namespace orbitrace::tools
