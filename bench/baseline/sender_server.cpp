// Baseline for large data answers: a thread per connection that reads one type-1 or type-2
// request for one device, reads the one data file FILE into memory from the asked offset and
// sends it as the answer a data request gets (header, one 24-byte descriptor, and for type 2
// the bytes), then closes. No checks, no file search: FILE is the device's only file.
//
// Usage: sender_server PORT FILE

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "baseline_net.h"
#include "wire/WireFormat.h"

namespace {

void Serve(int fd, std::string path) {
  uint8_t request[36];  // header and one 26-byte element
  if (baseline::ReadExactly(fd, request, sizeof request)) {
    const uint16_t type = orbitrace::GetU16(request + 4) == 1 ? 1 : 2;
    const uint32_t serial = orbitrace::GetU32(request + 14);
    const uint32_t start = orbitrace::GetU32(request + 32);
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file >= 0 && fstat(file, &st) == 0) {
      const uint32_t end = static_cast<uint32_t>(st.st_size);
      const uint32_t bytes = end > start ? end - start : 0;
      const uint32_t sent = type == 2 ? bytes : 0;
      std::vector<uint8_t> answer(34 + static_cast<size_t>(sent));
      orbitrace::PutU32(answer.data(), static_cast<uint32_t>(answer.size()));
      orbitrace::PutU16(answer.data() + 4, type);
      orbitrace::PutU32(answer.data() + 6, 1);
      uint8_t* d = answer.data() + 10;
      orbitrace::PutU32(d, 24);
      orbitrace::PutU32(d + 4, serial);
      // The date of the file as DDMMYY, from the YYMMDD of its name ("SSSSSSS-YYMMDD.bin").
      const std::string name = path.substr(path.rfind('/') + 1);
      const char ddmmyy[6] = {name[12], name[13], name[10], name[11], name[8], name[9]};
      std::memcpy(d + 8, ddmmyy, 6);
      orbitrace::PutU32(d + 14, start);
      orbitrace::PutU32(d + 18, end);
      if (sent == 0 || pread(file, answer.data() + 34, sent, start) == static_cast<ssize_t>(sent)) {
        baseline::SendAll(fd, answer.data(), answer.size());
      }
    }
    if (file >= 0) close(file);
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  return baseline::ServeThreadPerConnection(argc, argv, "sender_server PORT FILE", Serve);
}
