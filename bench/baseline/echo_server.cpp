// Baseline for the cost of a connection: one thread that accepts a client, reads its whole
// dispatcher request, answers a last-position answer of the same size as the real one (one
// entry per element, fixed position) and closes, without touching any file.
//
// Usage: echo_server PORT

#include <vector>

#include "baseline_net.h"
#include "wire/WireFormat.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: echo_server PORT\n");
    return 2;
  }
  const int listener = baseline::ListenLoopback(argv[1]);
  std::vector<uint8_t> request;
  std::vector<uint8_t> answer;
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    uint8_t head[10];
    if (baseline::ReadExactly(fd, head, sizeof head)) {
      const uint32_t total = orbitrace::GetU32(head);
      const uint32_t count = orbitrace::GetU32(head + 6);
      request.resize(total >= 10 && total <= 2599984 ? total - 10 : 0);
      if (total == 10 + 16 * count && baseline::ReadExactly(fd, request.data(), request.size())) {
        answer.assign(8 + 20 * static_cast<size_t>(count), 0);
        orbitrace::PutU32(answer.data(), static_cast<uint32_t>(answer.size()));
        orbitrace::PutU16(answer.data() + 4, static_cast<uint16_t>(count));
        for (uint32_t i = 0; i < count; ++i) {
          uint8_t* entry = answer.data() + 8 + 20 * i;
          orbitrace::PutU32(entry, 20);
          orbitrace::PutU32(entry + 4, orbitrace::GetU32(request.data() + 16 * i + 4));
        }
        baseline::SendAll(fd, answer.data(), answer.size());
      }
    }
    close(fd);
  }
}
