// Baseline for last-position requests: a thread per connection that reads one request, reads
// password.txt and lastposition.bin of every element's device folder (open, read, close each),
// answers one 20-byte entry per device whose password matches and closes the connection. The
// position is passed on as stored, without the date and coordinate conversion.
//
// Usage: lastpos_server PORT DATADIR

#include <fcntl.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "baseline_net.h"
#include "wire/WireFormat.h"

namespace {

// Up to `n` leading bytes of the file at `path`; how many were read (-1: no file).
ssize_t ReadHead(const std::string& path, uint8_t* out, size_t n) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t r = read(fd, out, n);
  close(fd);
  return r;
}

void Serve(int fd, std::string dataDir) {
  uint8_t head[10];
  if (baseline::ReadExactly(fd, head, sizeof head)) {
    const uint32_t total = orbitrace::GetU32(head);
    const uint32_t count = orbitrace::GetU32(head + 6);
    if (total == 10 + 16 * count && count <= 100000) {
      std::vector<uint8_t> elements(total - 10);
      if (baseline::ReadExactly(fd, elements.data(), elements.size())) {
        std::vector<uint8_t> answer(8 + 20 * static_cast<size_t>(count));
        uint32_t kept = 0;
        for (uint32_t i = 0; i < count; ++i) {
          const uint8_t* e = elements.data() + 16 * i;
          const uint32_t serial = orbitrace::GetU32(e + 4);
          const std::string folder = dataDir + "/" + baseline::Serial7(serial);
          uint8_t password[8];
          std::memset(password, ' ', sizeof password);
          uint8_t position[12];
          if (ReadHead(folder + "/password.txt", password, sizeof password) <= 0 ||
              std::memcmp(password, e + 8, sizeof password) != 0 ||
              ReadHead(folder + "/lastposition.bin", position, sizeof position) != 12)
            continue;
          uint8_t* entry = answer.data() + 8 + 20 * kept++;
          orbitrace::PutU32(entry, 20);
          orbitrace::PutU32(entry + 4, serial);
          std::memcpy(entry + 8, position + 4, 8);
          orbitrace::PutU32(entry + 16, orbitrace::GetU32(position));
        }
        const uint32_t length = 8 + 20 * kept;
        orbitrace::PutU32(answer.data(), length);
        orbitrace::PutU16(answer.data() + 4, static_cast<uint16_t>(kept));
        baseline::SendAll(fd, answer.data(), length);
      }
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  return baseline::ServeThreadPerConnection(argc, argv, "lastpos_server PORT DATADIR", Serve);
}
