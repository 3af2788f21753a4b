// The week files of a device folder, each named by DeviceFileName for the Monday of its week:
// the track records devices upload, the configuration blocks they send, and the routes
// dispatchers set. The server writes them; the simulator's record check reads them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orbitrace {

// The extensions of the week files: track records ("bin", and "sbin" for the stand-by files that
// the dispatcher serves in place of "bin" files to a device without them), configuration records
// ("log") and routes ("route").
inline constexpr char kBinExtension[] = "bin";
inline constexpr char kSbinExtension[] = "sbin";
inline constexpr char kLogExtension[] = "log";
inline constexpr char kRouteExtension[] = "route";

// The week file an upload command's data goes to.
struct WeekFileFormat {
  const char* extension;
  size_t recordSize;  // 0: configuration records, each of its own length
};
// Commands 1 ("bin", 12-byte track records), 4 and 6 ("sbin", 16-byte track records), 2 and 5
// ("log", configuration records). Any other command is taken as a configuration upload.
WeekFileFormat WeekFileOf(uint8_t command);

// A configuration record: u32 record length (block length + 12), the reception time as an OLE
// Automation date (f64), then the block.
inline constexpr size_t kConfigRecordHeadSize = 12;
std::string ConfigRecord(const unsigned char* block, size_t length, double oleTime);

// Route files: 12-byte records of u32 seconds since 2000-01-01 00:00:00 (UTC) when the route
// was set, u32 route number, u32 zero.
inline constexpr size_t kRouteRecordSize = 12;
void StoreRouteRecord(uint8_t* p, uint32_t secondsSince2000, uint32_t route);

}  // namespace orbitrace
