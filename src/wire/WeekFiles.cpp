/*
 * Chooses the week file of an upload command and lays out the configuration and route records that
 * go into those files.
 */
#include "wire/WeekFiles.h"

#include "wire/WiFiBytes.h"
#include "wire/WiFiWire.h"
#include "wire/WireFormat.h"

namespace orbitrace {

WeekFileFormat WeekFileOf(uint8_t command) {
  switch (command) {
    case wcDataBin:
      return {kBinExtension, 12};
    case wcDataSbinFramed:
    case wcDataSbin:
      return {kSbinExtension, 16};
    default:  // wcConfig, wcConfigFramed
      return {kLogExtension, 0};
  }
}

std::string ConfigRecord(const unsigned char* block, size_t length, double oleTime) {
  std::string record(kConfigRecordHeadSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(record.data());
  // The length field counts the 12-byte head too, so a 100-byte block gives 112.
  PutU32(p, static_cast<uint32_t>(length + kConfigRecordHeadSize));
  StoreF64(p + 4, oleTime);
  if (length > 0) record.append(reinterpret_cast<const char*>(block), length);
  return record;
}

// p needs kRouteRecordSize bytes of room; the third word is always zero.
void StoreRouteRecord(uint8_t* p, uint32_t secondsSince2000, uint32_t route) {
  PutU32(p, secondsSince2000);
  PutU32(p + 4, route);
  PutU32(p + 8, 0);
}

}  // namespace orbitrace
