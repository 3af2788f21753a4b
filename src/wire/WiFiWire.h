// The WiFi port's messages as devices and the server both write them: the commands, the
// 22-byte header with its limits and checks, the 16-bit checksum of a data block and the rule
// of each command for it, and the acknowledgement texts of the replies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/DeviceNames.h"

namespace orbitrace {

// Commands: the low byte of the header's command field.
enum WiFiCommand : int8_t {
  wcDataBin = 1,
  wcConfig = 2,
  wcDataSbinFramed = 4,
  wcConfigFramed = 5,
  wcDataSbin = 6,
  wcEpoRequest = 7,
  wcIdentify = 64,
  wcNamedFile = 65,
};

inline constexpr size_t kWiFiHeaderSize = 22;
inline constexpr uint32_t kWiFiMaxMessage = 3145728;  // total length, header included
inline constexpr uint32_t kWiFiMinSerial = 10000;  // headers name serials from here to kMaxSerial
// Commands 1 and 6 from this serial on end their data block in a checksum trailer.
inline constexpr uint32_t kWiFiTrailerSerial = 91000;

struct WiFiHeader {
  uint32_t totalLength = 0;
  uint16_t command = 0;
  uint16_t headerLength = 0;
  uint16_t checksum = 0;
  uint32_t serial = 0;
  std::array<char, 8> password{};
};

// Reads the header from the first kWiFiHeaderSize bytes of `p`.
WiFiHeader ParseWiFiHeader(const unsigned char* p);
void StoreWiFiHeader(const WiFiHeader& header, unsigned char* p);

bool IsWiFiCommand(uint8_t command);
// Commands 1, 2, 4, 5 and 6: the ones a refused device may not send at all.
bool IsFileCommand(uint8_t command);

// The header checks in the order they are made; the first that fails names the fault.
enum class WiFiHeaderCheck { Ok, BadHeaderLength, BadCommand, BadSerial, BadTotalLength };
WiFiHeaderCheck CheckWiFiHeader(const WiFiHeader& header);

// 16-bit ones' complement sum of little-endian words (a last odd byte is the low byte of a
// word), with end-around carry and without the final complement. The count is a 16-bit
// quantity: a longer block is summed over its first `count` mod 65,536 bytes.
uint16_t WiFiChecksum(const void* data, size_t count);

// Commands 1 and 6 from trailer serials carry the checksum of their data block in a 2-byte
// trailer after it; the other commands with a checksum carry it in the header.
bool EndsInChecksumTrailer(uint8_t command, uint32_t serial);
inline constexpr uint32_t kWiFiTrailerSize = 2;

// Checks a complete message's data block by the rule of its command. For commands 1 and 6 from
// trailer serials the 2-byte trailer is taken off `length` whether or not the check passed.
bool PassesChecksumRule(uint8_t command, uint32_t serial, uint16_t headerChecksum,
                        const unsigned char* data, uint32_t& length);

// The header fields a reply echoes.
struct WiFiRequest {
  uint8_t command = 0;
  uint32_t serial = 0;
  std::array<char, 8> password{};
};

// A framed reply: the header (total length, the request's command byte sign-extended, header
// length 22, the checksum, the request's serial and password) followed by `payload`. The
// checksum field is WiFiChecksum of the payload when `withChecksum`, else 0.
std::string BuildWiFiFrame(const WiFiRequest& request, std::string_view payload, bool withChecksum);

// The texts of the server's replies. Commands 1, 2 and 6 get a plain line, the other commands
// a framed reply whose data block is the text.
inline constexpr char kPlainDataAccept[] = "DATA ACCEPT\r\n";    // commands 1 and 6
inline constexpr char kPlainConfigAccept[] = "CONF ACCEPT\r\n";  // command 2
inline constexpr char kDataAccept[] = "DATA_ACCEPT";             // commands 4 and 65
inline constexpr char kConfigAccept[] = "CONF_ACCEPT";           // command 5
inline constexpr char kDataReject[] = "DATA_REJECT";             // command 65
inline constexpr char kDeviceAccept[] = "DEVICE_ACCEPT";         // command 64
inline constexpr char kDeviceReject[] = "DEVICE_REJECT";         // command 64, file commands

// Command 7, the assisted-GPS file: the server sends it in framed chunks (u32 offset, u32
// length, the bytes), each answered by the device with "EPOK" and the chunk's u32 offset, or
// with "CRCERROR" to have it sent again; "END" and the u32 file size close the transfer, and
// "EMPTY" answers the request when there is no file to send.
inline constexpr uint32_t kEpoFileSize = 53760;
inline constexpr uint32_t kEpoChunkSize = 1000;
inline constexpr size_t kEpoChunkHeadSize = 8;
inline constexpr size_t kEpoAckSize = 8;
inline constexpr char kEpoChunkAccepted[] = "EPOK";
inline constexpr char kEpoChunkDamaged[] = "CRCERROR";
inline constexpr char kEpoEnd[] = "END";
inline constexpr char kEpoNoFile[] = "EMPTY";

}  // namespace orbitrace
