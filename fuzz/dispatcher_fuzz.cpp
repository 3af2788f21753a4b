// Feeds arbitrary chunk sequences to one dispatcher connection, as a client on the network
// could send them, against a scratch data folder with a few devices.
//
// Input: a sequence of chunks, each [gap u8][length u16 LE][length bytes]. The gap advances the
// tick counter before the chunk: bit 7 set means just over the 20-second limit, else the low
// bits times 100 ms. A length beyond the input takes what is left.
//
// With DISP_FUZZ_SEED_DIR set, a few well-formed requests are written there as seeds first.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FakeRegistry.h"
#include "WireBytes.h"
#include "dispatcher/DispatcherConnection.h"
#include "platform/FileSystem.h"
#include "wire/DispProtocol.h"
#include "wire/WireFormat.h"

namespace orbitrace {
namespace {

using test::U16;
using test::U32;

class FuzzClock : public Clock {
 public:
  uint32_t TickCount() const override { return tick.load(); }
  int64_t UnixMillis() const override { return 1268827200000; }  // 2010-03-17 12:00 UTC
  std::atomic<uint32_t> tick{0};
};

void Write(const std::string& path, const std::string& content) {
  File f;
  if (f.Open(path, Access::Write, Share::ReadWrite, Disposition::CreateAlways)) f.Write(content);
}

struct World {
  World() {
    // Devices 1 to 3 are served; device 2 has an entry in the dispatcher password list.
    registry.served = {1, 2, 3};
    registry.dispPasswords[2] = {'l', 'i', 's', 't', ' ', ' ', ' ', ' '};
    // In $TMPDIR when set: scripts/fuzz.sh points it at a memory file system, as every input
    // creates and removes files.
    const char* tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orbitrace-fuzz-XXXXXX";
    root = mkdtemp(tmpl.data());
    settings.DataFolder = root + "/Data";
    for (const char* d : {"/Data/0000001", "/Data/0000002", "/Data/0000003", "/Logs"})
      ForceDirectories(root + d);
    const std::string d1 = root + "/Data/0000001/", d2 = root + "/Data/0000002/",
                      d3 = root + "/Data/0000003/";
    Write(d1 + "password.txt", "pw");
    Write(d1 + "0000001-100301.bin", std::string(100, 'a'));
    Write(d1 + "0000001-100308.BIN", std::string(40, 'b'));
    Write(d1 + "0000001-100315.sbin", std::string(16, 'c'));
    Write(d1 + "0000001-100301.route", std::string(24, 'r'));
    Write(d1 + "lastposition.bin", U32(10620432) + U32(553000000) + U32(0x80000002u));
    Write(d2 + "0000002-100308.sbin", std::string(32, 's'));
    Write(d2 + "lastposition.bin", U32(86400) + U32(1) + U32(1));
    Write(d3 + "0000003-991231.route", std::string(12, 't'));
    Write(d3 + "lastposition.bin", std::string(11, 'x'));
    routeFiles = {d1 + "0000001-100315.route", d2 + "0000002-100315.route",
                  d3 + "0000003-100315.route"};

    const std::string prefix = "orbitrace-fuzz-" + std::to_string(getpid()) + "-";
    settings.log.SetLogFolder(root + "/Logs/");
    settings.log.enableLogSplit = 0;
    writer = new LogWriter(settings.log, clock);
    // Lines are still formatted; only those that are always written reach the file.
    settings.log.writeLog = false;
    writer->CreateLogMutexes(prefix);
  }

  std::string root;
  Settings settings;
  FuzzClock clock;
  test::FakeRegistry registry;
  ConnContext context{clock, registry};
  LogWriter* writer = nullptr;  // lives as long as the process
  std::vector<std::string> routeFiles;
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

void RemoveScratch() {
  std::error_code ec;
  std::filesystem::remove_all(TheWorld().root, ec);
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

// Every answer states its own length, and no answer is larger than the limits allow.
bool CheckAnswer(const uint8_t* data, size_t size) {
  if (size < 8) Fail("answer shorter than its header");
  if (GetU32(data) != size) Fail("answer length field differs from the bytes sent");
  if (size > kMaxAnswerLength) Fail("answer above 10 MiB");
  return true;
}

void WriteSeeds(const char* dir) {
  const auto chunk = [](const std::string& bytes, uint8_t gap = 0) {
    return std::string(1, static_cast<char>(gap)) + U16(static_cast<uint16_t>(bytes.size())) +
           bytes;
  };
  const auto request = [](uint16_t type, uint32_t count, const std::string& elements) {
    return U32(static_cast<uint32_t>(10 + elements.size())) + U16(type) + U32(count) + elements;
  };
  const std::string pw1 = "pw      ", pw2 = "list    ", pw3(8, '\0');
  const auto data = [](uint32_t serial, const std::string& pw, const char* date, uint32_t start) {
    return U32(26) + U32(serial) + pw + date + U32(start);
  };
  const std::string dataElems = data(1, pw1, "??????", 0) + data(2, pw2, "080310", 5) +
                                data(3, pw3, "??????", 0) + data(1, pw1, "010310", 100);
  const std::string posElems =
      U32(16) + U32(1) + pw1 + U32(16) + U32(2) + pw2 + U32(16) + U32(3) + pw3;
  const std::string routeElems = U32(20) + U32(1) + pw1 + U32(7) + U32(20) + U32(2) + pw2 + U32(8);
  const std::vector<std::string> seeds = {
      chunk(request(1, 4, dataElems)),
      chunk(request(2, 4, dataElems)),
      chunk(request(4, 4, dataElems)),
      chunk(request(192, 3, posElems)),
      chunk(request(128, 2, routeElems)),
      chunk(request(2, 4, dataElems).substr(0, 17)) + chunk(request(2, 4, dataElems).substr(17), 3),
      chunk(request(192, 3, posElems).substr(0, 10)) +
          chunk(request(192, 3, posElems).substr(10), 0x80),
  };
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::string path = std::string(dir) + "/seed-" + std::to_string(i);
    Write(path, seeds[i]);
  }
}

}  // namespace
}  // namespace orbitrace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = getenv("DISP_FUZZ_SEED_DIR")) orbitrace::WriteSeeds(dir);
  orbitrace::TheWorld();
  atexit(orbitrace::RemoveScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orbitrace;
  World& w = TheWorld();
  {
    DispatcherConnection conn(DispEnv{*w.writer, w.settings, w.context, 1}, CheckAnswer, 20000);
    size_t at = 0;
    while (at < size) {
      const uint8_t gap = data[at++];
      size_t length = 0;
      if (at + 2 <= size) length = GetU16(data + at);
      at = std::min(size, at + 2);
      length = std::min(length, size - at);
      w.clock.tick += (gap & 0x80) ? 20001u : (gap & 0x7Fu) * 100u;
      const bool goOn = conn.DispatcherConnRead(data + at, length);
      at += length;
      if (!goOn) break;
    }
  }
  w.writer->FlushPass();
  // Keep the appended route files from growing run after run.
  for (const std::string& f : w.routeFiles) DeleteFile(f);
  return 0;
}
