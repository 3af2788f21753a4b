// The message side of a WiFi connection: assembles requests (a 22-byte header and its data
// block) from the received chunks, judges each header and its device, and dispatches every
// complete message to its handler. One per connection, used by its thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "wifi/WiFiFileReception.h"
#include "wifi/WiFiProtocol.h"

namespace orbitrace {

class WiFiMessageAssembler {
 public:
  explicit WiFiMessageAssembler(const WiFiEnv& env);
  WiFiMessageAssembler(const WiFiMessageAssembler&) = delete;
  WiFiMessageAssembler& operator=(const WiFiMessageAssembler&) = delete;

  // Takes one received chunk (at least one byte). False ends the connection: "FINISH" between
  // messages, a first chunk shorter than a header, a bad header, a chunk that runs past the
  // announced message, a file command from a refused device, or a data buffer that cannot be
  // allocated.
  bool DeviceConnRead(const char* chunk, size_t length);

  // Forgets the message in progress; the last header's command and rejection reason stay.
  void ResetMessage();

  // Closes the file the connection keeps open for its next upload, if any (a silent
  // connection keeps none).
  void LetFilesGo() { lastAppend_.kept.Close(); }

  bool MessageInProgress() const { return expectedLength_ > 0; }
  // The silence the connection tolerates now: set by its last header with a header length of
  // 22, from the header's command byte.
  uint32_t IdleLimitMs() const { return idleLimitMs_; }
  WiFiRejectReason RejectReason() const { return static_cast<WiFiRejectReason>(rejectReason_); }

 private:
  bool TakeHeader(const unsigned char* chunk, size_t length);
  void Dispatch();

  WiFiEnv env_;
  uint32_t expectedLength_ = 0;  // data block length of the message in progress
  uint32_t receivedLength_ = 0;
  uint32_t serial_ = 0;
  uint16_t headerChecksum_ = 0;
  int8_t command_ = 0;
  uint8_t rejectReason_ = rrNone;
  uint32_t idleLimitMs_ = kIdleLimitIdentify;
  std::unique_ptr<char[]> data_;
  LastAppend lastAppend_;  // this connection's last append to a record file
  std::array<char, 9> password_{};
};

}  // namespace orbitrace
