// Takes apart the answers of a dispatcher server, which the client does not trust: every
// length, count, serial number, date and offset is checked against the answer's own size and
// against the request it answers before anything is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/DispRequest.h"

namespace orbitrace::tools {

// One 24-byte descriptor of a data answer, and where its file bytes sit in the answer.
struct FileDescriptor {
  uint32_t serial = 0;
  std::string date;  // DDMMYY, always six digits of a real date
  uint32_t start = 0;
  uint32_t end = 0;
  bool more = false;
  bool standBy = false;
  size_t bytesAt = 0;  // offset of the file bytes in the answer (contents answers only)

  // The file bytes that follow for this descriptor in a contents answer.
  uint32_t ByteCount() const { return end > start ? end - start : 0; }
};

struct DataAnswer {
  uint16_t type = 0;
  bool withBytes = false;  // false also for a contents request answered without the contents
  std::vector<FileDescriptor> descriptors;
};

struct PositionEntry {
  uint32_t serial = 0;
  int32_t first = 0;   // millionths of a degree
  int32_t second = 0;  // millionths of a degree
  uint32_t time = 0;   // seconds since 2000-01-01 00:00:00
};

// The shortest and longest answer the server may send to a request of `type` with `count`
// elements: the client refuses to wait for or take in more.
uint32_t MinAnswerLength(uint16_t type);
uint32_t MaxAnswerLength(uint16_t type, size_t count);

// Each parser takes one whole answer (the bytes the server sent, its length field included)
// and what was asked. False with `error` in plain words when the answer is malformed or does
// not fit the request.
bool ParseDataAnswer(const uint8_t* data, size_t size, uint16_t requestType,
                     const std::vector<DataElement>& asked, DataAnswer& out, std::string& error);
bool ParseLastPositionAnswer(const uint8_t* data, size_t size,
                             const std::vector<DeviceCredentials>& asked,
                             std::vector<PositionEntry>& out, std::string& error);
// The serial numbers whose route was recorded.
bool ParseSetRouteAnswer(const uint8_t* data, size_t size, const std::vector<RouteElement>& asked,
                         std::vector<uint32_t>& out, std::string& error);

// A DDMMYY date of six digits that names a real day (years from 2000).
bool IsAnswerDate(const std::string& date);
// DDMMYY -> YYMMDD, the order file names and comparisons use.
std::string FileNameDate(const std::string& ddmmyy);

}  // namespace orbitrace::tools
