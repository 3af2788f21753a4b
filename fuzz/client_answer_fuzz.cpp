// Feeds arbitrary bytes to the client's answer parsers, as an untrusted server could send
// them. The first input byte picks the request the bytes answer (data types 1 to 4, last
// position, set route); the rest is the answer. Whatever a parser takes must hold together:
// every file piece lies inside the answer and every descriptor names a plain local file.
//
// With CLIENT_FUZZ_SEED_DIR set, a few well-formed answers are written there as seeds first.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "WireBytes.h"
#include "tools/DispAnswer.h"
#include "tools/DownloadState.h"
#include "wire/DispProtocol.h"

namespace orbitrace::tools {
namespace {

using test::U16;
using test::U32;

DeviceCredentials Dev(uint32_t serial) {
  DeviceCredentials d;
  d.serial = serial;
  d.password.fill(' ');
  return d;
}

const std::vector<DataElement> kData = {{Dev(5), "??????", 0}, {Dev(7), "080310", 40}};
const std::vector<DeviceCredentials> kDevices = {Dev(5), Dev(7)};
const std::vector<RouteElement> kRoutes = {{Dev(5), 1}, {Dev(7), 2}};
const uint16_t kTypes[] = {kReqDataList,   kReqDataFiles,    kReqRouteList,
                           kReqRouteFiles, kReqLastPosition, kReqSetRoute};

void WriteSeed(const char* dir, const char* name, uint8_t selector, const std::string& answer) {
  const std::string path = std::string(dir) + "/" + name;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fputc(selector, f);
    std::fwrite(answer.data(), 1, answer.size(), f);
    std::fclose(f);
  }
}

void WriteSeeds(const char* dir) {
  const std::string d1 = U32(24) + U32(5) + "010310" + U32(0) + U32(3) + std::string("\1\0", 2);
  const std::string d2 = U32(24) + U32(7) + "080310" + U32(40) + U32(42) + std::string("\0\1", 2);
  WriteSeed(dir, "data-list", 0, U32(58) + U16(1) + U32(2) + d1 + d2);
  WriteSeed(dir, "data-files", 1, U32(63) + U16(2) + U32(2) + d1 + d2 + "abcxy");
  WriteSeed(dir, "position", 4,
            U32(28) + U16(1) + U16(0) + U32(20) + U32(7) + U32(55500000) + U32(0) + U32(315968400));
  WriteSeed(dir, "route", 5, U32(18) + U16(128) + U32(1) + U32(8) + U32(5));
}

}  // namespace
}  // namespace orbitrace::tools

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = getenv("CLIENT_FUZZ_SEED_DIR")) orbitrace::tools::WriteSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orbitrace::tools;
  if (size < 1) return 0;
  const uint16_t type = kTypes[data[0] % 6];
  const uint8_t* answer = data + 1;
  const size_t length = size - 1;
  std::string error;
  if (type == orbitrace::kReqLastPosition) {
    std::vector<PositionEntry> entries;
    if (ParseLastPositionAnswer(answer, length, kDevices, entries, error) &&
        entries.size() > kDevices.size())
      __builtin_trap();
  } else if (type == orbitrace::kReqSetRoute) {
    std::vector<uint32_t> stored;
    if (ParseSetRouteAnswer(answer, length, kRoutes, stored, error) &&
        stored.size() > kRoutes.size())
      __builtin_trap();
  } else {
    DataAnswer a;
    if (!ParseDataAnswer(answer, length, type, kData, a, error)) return 0;
    if (a.descriptors.size() > kData.size()) __builtin_trap();
    for (const FileDescriptor& d : a.descriptors) {
      if (a.withBytes && d.bytesAt + d.ByteCount() > length) __builtin_trap();
      if (!IsPlainFileName(LocalFileName(d.serial, d.date, d.standBy ? "sbin" : "bin")))
        __builtin_trap();
    }
  }
  return 0;
}
