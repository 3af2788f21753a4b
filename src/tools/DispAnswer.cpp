#include "tools/DispAnswer.h"

#include <algorithm>

#include "platform/Clock.h"
#include "wire/DeviceNames.h"
#include "wire/DispProtocol.h"
#include "wire/WireFormat.h"

namespace orbitrace::tools {

namespace {

bool IsDataType(uint16_t type) {
  return type >= kReqDataList && type <= kReqRouteFiles;
}

// Checks the length field against the bytes that arrived.
bool LengthFieldMatches(const uint8_t* data, size_t size, uint32_t minLength, std::string& error) {
  if (size < minLength) {
    error = "answer of " + std::to_string(size) + " bytes is shorter than its header";
    return false;
  }
  const uint32_t length = GetU32(data);
  if (length != size) {
    error = "answer length field says " + std::to_string(length) + " bytes but " +
            std::to_string(size) + " arrived";
    return false;
  }
  return true;
}

// Finds `serial` among the asked elements from `next` on (answers keep the request order and
// leave refused elements out); advances `next` past it. False when it is not there.
template <class Element, class SerialOf>
bool MatchInOrder(const std::vector<Element>& asked, size_t& next, uint32_t serial,
                  SerialOf serialOf) {
  while (next < asked.size() && serialOf(asked[next]) != serial) ++next;
  if (next == asked.size()) return false;
  ++next;
  return true;
}

std::string SerialText(uint32_t serial) {
  return std::to_string(serial);
}

}  // namespace

bool IsAnswerDate(const std::string& date) {
  if (date.size() != 6) return false;
  for (char c : date)
    if (c < '0' || c > '9') return false;
  const int day = (date[0] - '0') * 10 + (date[1] - '0');
  const int month = (date[2] - '0') * 10 + (date[3] - '0');
  const int year = 2000 + (date[4] - '0') * 10 + (date[5] - '0');
  return IsValidDate(year, month, day);
}

std::string FileNameDate(const std::string& ddmmyy) {
  if (ddmmyy.size() != 6) return ddmmyy;
  return ddmmyy.substr(4, 2) + ddmmyy.substr(2, 2) + ddmmyy.substr(0, 2);
}

uint32_t MinAnswerLength(uint16_t type) {
  return type == kReqLastPosition ? kPositionAnswerHeaderSize : kAnswerHeaderSize;
}

uint32_t MaxAnswerLength(uint16_t type, size_t count) {
  const uint64_t n = std::min<uint64_t>(count, kMaxElements);
  uint64_t max = 0;
  if (type == kReqDataFiles || type == kReqRouteFiles)
    max = kMaxAnswerLength;
  else if (IsDataType(type))
    max = kAnswerHeaderSize + kDescriptorSize * n;
  else if (type == kReqLastPosition)
    max = kPositionAnswerHeaderSize + kPositionEntrySize * n;
  else if (type == kReqSetRoute)
    max = kAnswerHeaderSize + kRouteEntrySize * n;
  return static_cast<uint32_t>(std::min<uint64_t>(max, kMaxAnswerLength));
}

bool ParseDataAnswer(const uint8_t* data, size_t size, uint16_t requestType,
                     const std::vector<DataElement>& asked, DataAnswer& out, std::string& error) {
  out = DataAnswer{};
  if (!IsDataType(requestType)) {
    error = "request type " + std::to_string(requestType) + " is no data request";
    return false;
  }
  if (size > MaxAnswerLength(requestType, asked.size())) {
    error = "answer of " + std::to_string(size) + " bytes is longer than any answer to it";
    return false;
  }
  if (!LengthFieldMatches(data, size, kAnswerHeaderSize, error)) return false;
  const bool contentsRequest = requestType == kReqDataFiles || requestType == kReqRouteFiles;
  out.type = GetU16(data + 4);
  if (out.type == requestType) {
    out.withBytes = contentsRequest;
  } else if (!(contentsRequest && out.type == requestType - 1)) {
    error = "answer type " + std::to_string(out.type) + " to a request of type " +
            std::to_string(requestType);
    return false;
  }
  const uint32_t count = GetU32(data + 6);
  if (count > asked.size() ||
      kAnswerHeaderSize + uint64_t{kDescriptorSize} * count > static_cast<uint64_t>(size)) {
    error = "answer announces " + std::to_string(count) + " descriptors for " +
            std::to_string(asked.size()) + " devices in " + std::to_string(size) + " bytes";
    return false;
  }

  uint64_t bytesAt = kAnswerHeaderSize + uint64_t{kDescriptorSize} * count;
  size_t next = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = data + kAnswerHeaderSize + size_t{i} * kDescriptorSize;
    FileDescriptor d;
    d.serial = GetU32(p + 4);
    d.date.assign(reinterpret_cast<const char*>(p + 8), 6);
    d.start = GetU32(p + 14);
    d.end = GetU32(p + 18);
    const std::string which =
        "descriptor " + std::to_string(i + 1) + " (device " + SerialText(d.serial) + ")";
    if (GetU32(p) != kDescriptorSize) {
      error = which + " gives its size as " + std::to_string(GetU32(p));
      return false;
    }
    if (p[22] > 1 || p[23] > 1) {
      error = which + " has flags other than 0 and 1";
      return false;
    }
    d.more = p[22] == 1;
    d.standBy = p[23] == 1;
    if (!MatchInOrder(asked, next, d.serial,
                      [](const DataElement& e) { return e.device.serial; })) {
      error = which + " names a device not asked for, or out of the request's order";
      return false;
    }
    if (!IsAnswerDate(d.date)) {
      error = which + " has no valid date";
      return false;
    }
    // The answer either continues the file the client named or moves on to a later one,
    // from its start.
    const DataElement& e = asked[next - 1];
    if (d.date == e.date) {
      if (d.start != e.start) {
        error = which + " starts at " + std::to_string(d.start) + " where " +
                std::to_string(e.start) + " was asked";
        return false;
      }
    } else if (e.date != kEarliestDate && IsAnswerDate(e.date) &&
               FileNameDate(d.date) < FileNameDate(e.date)) {
      error = which + " goes back to an earlier file";
      return false;
    } else if (d.start != 0) {
      error = which + " moves to another file but does not start at 0";
      return false;
    }
    if (out.withBytes) {
      d.bytesAt = static_cast<size_t>(bytesAt);
      bytesAt += d.ByteCount();
      if (bytesAt > size) {
        error = which + " announces file bytes beyond the end of the answer";
        return false;
      }
    }
    out.descriptors.push_back(d);
  }
  if (bytesAt != size) {
    error = "answer holds " + std::to_string(size - bytesAt) +
            " bytes more than its descriptors announce";
    return false;
  }
  return true;
}

bool ParseLastPositionAnswer(const uint8_t* data, size_t size,
                             const std::vector<DeviceCredentials>& asked,
                             std::vector<PositionEntry>& out, std::string& error) {
  out.clear();
  if (size > MaxAnswerLength(kReqLastPosition, asked.size())) {
    error = "answer of " + std::to_string(size) + " bytes is longer than any answer to it";
    return false;
  }
  if (!LengthFieldMatches(data, size, kPositionAnswerHeaderSize, error)) return false;
  if ((size - kPositionAnswerHeaderSize) % kPositionEntrySize != 0) {
    error = "answer of " + std::to_string(size) + " bytes is no whole number of entries";
    return false;
  }
  const size_t count = (size - kPositionAnswerHeaderSize) / kPositionEntrySize;
  if (GetU16(data + 4) != static_cast<uint16_t>(count)) {
    error = "answer counts " + std::to_string(GetU16(data + 4)) + " entries but holds " +
            std::to_string(count);
    return false;
  }
  size_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = data + kPositionAnswerHeaderSize + i * kPositionEntrySize;
    PositionEntry e;
    e.serial = GetU32(p + 4);
    if (GetU32(p) != kPositionEntrySize) {
      error = "entry " + std::to_string(i + 1) + " gives its size as " + std::to_string(GetU32(p));
      return false;
    }
    if (!MatchInOrder(asked, next, e.serial, [](const DeviceCredentials& d) { return d.serial; })) {
      error = "entry " + std::to_string(i + 1) + " (device " + SerialText(e.serial) +
              ") names a device not asked for, or out of the request's order";
      return false;
    }
    e.first = static_cast<int32_t>(GetU32(p + 8));
    e.second = static_cast<int32_t>(GetU32(p + 12));
    e.time = GetU32(p + 16);
    out.push_back(e);
  }
  return true;
}

bool ParseSetRouteAnswer(const uint8_t* data, size_t size, const std::vector<RouteElement>& asked,
                         std::vector<uint32_t>& out, std::string& error) {
  out.clear();
  if (size > MaxAnswerLength(kReqSetRoute, asked.size())) {
    error = "answer of " + std::to_string(size) + " bytes is longer than any answer to it";
    return false;
  }
  if (!LengthFieldMatches(data, size, kAnswerHeaderSize, error)) return false;
  if (GetU16(data + 4) != kReqSetRoute) {
    error = "answer type " + std::to_string(GetU16(data + 4)) + " to a set-route request";
    return false;
  }
  const uint32_t count = GetU32(data + 6);
  if (kAnswerHeaderSize + uint64_t{kRouteEntrySize} * count != size) {
    error =
        "answer counts " + std::to_string(count) + " entries in " + std::to_string(size) + " bytes";
    return false;
  }
  size_t next = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = data + kAnswerHeaderSize + size_t{i} * kRouteEntrySize;
    const uint32_t serial = GetU32(p + 4);
    if (GetU32(p) != kRouteEntrySize) {
      error = "entry " + std::to_string(i + 1) + " gives its size as " + std::to_string(GetU32(p));
      return false;
    }
    if (!MatchInOrder(asked, next, serial, [](const RouteElement& e) { return e.device.serial; })) {
      error = "entry " + std::to_string(i + 1) + " (device " + SerialText(serial) +
              ") names a device not asked for, or out of the request's order";
      return false;
    }
    out.push_back(serial);
  }
  return true;
}

}  // namespace orbitrace::tools
