// The dispatcher protocol's framing: request types, the request header and element sizes, the
// answers' headers and entry sizes, and the limits of both. The server's handlers and the
// client's request builders and answer parsers all take their sizes from here.
#pragma once

#include <cstdint>

namespace orbitrace {

// Request types.
constexpr uint16_t kReqDataList = 1;    // list of data files
constexpr uint16_t kReqDataFiles = 2;   // data files with their contents
constexpr uint16_t kReqRouteList = 3;   // list of route files
constexpr uint16_t kReqRouteFiles = 4;  // route files with their contents
constexpr uint16_t kReqSetRoute = 128;
constexpr uint16_t kReqLastPosition = 192;

// Request header: u32 total length, u16 type, u32 element count.
constexpr uint32_t kRequestHeaderSize = 10;
constexpr uint32_t kMaxElements = 99999;

// Size of every element of a request of type `type`.
constexpr uint32_t ElementSize(uint16_t type) {
  return type == kReqSetRoute ? 20 : type == kReqLastPosition ? 16 : 26;
}

// 10 + 26 * 99999: the longest request a connection ever takes in.
constexpr uint32_t kMaxRequestLength =
    kRequestHeaderSize + ElementSize(kReqDataList) * kMaxElements;
static_assert(kMaxRequestLength == 2599984);

constexpr bool IsKnownRequestType(uint16_t type) {
  return (type >= kReqDataList && type <= kReqRouteFiles) || type == kReqSetRoute ||
         type == kReqLastPosition;
}

// Data answers: header (u32 length, u16 type, u32 descriptor count), 24-byte descriptors, then
// the file bytes of types 2 and 4, together never more than 10 MiB. Set-route answers have the
// same header followed by 8-byte entries (u32 entry size, u32 serial).
constexpr uint32_t kAnswerHeaderSize = 10;
constexpr uint32_t kDescriptorSize = 24;
constexpr uint32_t kRouteEntrySize = 8;
constexpr uint32_t kMaxAnswerLength = 10485760;

// The largest piece of one file a data answer carries: the answer limit less the header and
// one descriptor.
constexpr uint32_t kMaxFilePiece = kMaxAnswerLength - kAnswerHeaderSize - kDescriptorSize;

// Last-position answers: header (u32 length, u16 entry count, u16 zero), then 20-byte entries
// (u32 entry size, u32 serial, i32 first and i32 second coordinate in millionths of a degree,
// u32 seconds since 2000-01-01 00:00:00).
constexpr uint32_t kPositionAnswerHeaderSize = 8;
constexpr uint32_t kPositionEntrySize = 20;

}  // namespace orbitrace
