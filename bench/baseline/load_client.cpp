// The least a load generator can do, so that its own CPU time takes as little as possible from
// the server it drives on the same machine: threads, blocking sockets, a shared counter. The
// messages are made before the clock starts (uploads: one block per connection and number, made
// as the previous one is answered); an answer is checked only by its length and first bytes.
//
// Usage:
//   load_client uploads PORT CONNECTIONS SECONDS FIRST_SERIAL PASSWORD
//       CONNECTIONS kept connections of devices FIRST_SERIAL...; each identifies itself, then
//       sends command-4 blocks of 64 records (1 KiB) one at a time for SECONDS. Prints
//       "acks_per_s N".
//   load_client lastpos PORT CLIENTS REQUESTS SERIAL:PASSWORD...
//       CLIENTS threads each make REQUESTS last-position requests for the listed devices, one
//       connection per request. Prints "requests_per_s N".
// Exit status 1 when an answer was not the expected one (the figure is then not printed).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "baseline_net.h"
#include "tools/DispRequest.h"
#include "tools/SimMessages.h"
#include "wire/WireFormat.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> done{0};
std::atomic<bool> failed{false};

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void Fail(const char* what) {
  if (!failed.exchange(true)) std::fprintf(stderr, "load_client: %s\n", what);
}

// One recv of a reply of a few dozen bytes: what arrived (empty when the peer closed).
std::string ReceiveReply(int fd) {
  char buf[512];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void UploadConnection(uint16_t port, uint32_t serial, const std::string& password, uint32_t runId,
                      Clock::time_point start, Clock::time_point end) {
  const int fd = Connect(port);
  if (fd < 0) return Fail("cannot connect");
  const auto pw = orbitrace::tools::HeaderPassword(password);
  orbitrace::tools::UploadKind kind;
  orbitrace::tools::UploadKindOf(4, kind);
  const std::string identify = orbitrace::tools::IdentifyMessage(serial, pw);
  if (!baseline::SendAll(fd, identify.data(), identify.size()) || ReceiveReply(fd).empty()) {
    close(fd);
    return Fail("no answer to the identification");
  }
  // The first answer to an upload is the one every later answer must match in length and
  // first bytes; it must be an acknowledgement.
  std::string expected;
  uint32_t number = 0;
  std::string block = orbitrace::tools::UploadMessage(kind, runId, serial, pw, number, 64);
  std::this_thread::sleep_until(start);
  while (Clock::now() < end) {
    if (!baseline::SendAll(fd, block.data(), block.size())) break;
    const std::string reply = ReceiveReply(fd);
    if (reply.empty()) break;
    if (expected.empty()) {
      if (reply.find("ACCEPT") == std::string::npos) {
        close(fd);
        return Fail("an upload was not acknowledged");
      }
      expected = reply;
    } else if (reply.size() != expected.size() ||
               std::memcmp(reply.data(), expected.data(), 4) != 0) {
      close(fd);
      return Fail("an answer unlike the first acknowledgement");
    }
    done.fetch_add(1, std::memory_order_relaxed);
    number += 64;
    block = orbitrace::tools::UploadMessage(kind, runId, serial, pw, number, 64);
  }
  close(fd);
}

void LastPositionClient(uint16_t port, const std::string& request, uint32_t answerLength,
                        int requests) {
  std::vector<uint8_t> answer(answerLength);
  for (int i = 0; i < requests && !failed.load(); ++i) {
    const int fd = Connect(port);
    if (fd < 0) return Fail("cannot connect");
    uint8_t head[4];
    if (!baseline::SendAll(fd, request.data(), request.size()) ||
        !baseline::ReadExactly(fd, head, sizeof head) || orbitrace::GetU32(head) != answerLength ||
        !baseline::ReadExactly(fd, answer.data(), answerLength - 4)) {
      close(fd);
      return Fail("an answer of another length than one entry per device");
    }
    close(fd);
    done.fetch_add(1, std::memory_order_relaxed);
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: load_client uploads PORT CONNECTIONS SECONDS FIRST_SERIAL PASSWORD\n"
               "       load_client lastpos PORT CLIENTS REQUESTS SERIAL:PASSWORD...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  std::vector<std::thread> threads;
  double seconds = 0;
  if (mode == "uploads" && argc == 7) {
    const int connections = std::atoi(argv[3]);
    seconds = std::atof(argv[4]);
    const auto first = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
    const uint32_t runId = std::random_device{}();
    // Every connection is set up before the clock starts.
    const Clock::time_point start = Clock::now() + std::chrono::seconds(1);
    const Clock::time_point end =
        start + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back(UploadConnection, port, first + static_cast<uint32_t>(i),
                           std::string(argv[6]), runId, start, end);
    }
    for (std::thread& t : threads) t.join();
    if (failed.load()) return 1;
    std::printf("acks_per_s %.1f\n", static_cast<double>(done.load()) / seconds);
    return 0;
  }
  if (mode == "lastpos" && argc >= 6) {
    const int clients = std::atoi(argv[3]);
    const int requests = std::atoi(argv[4]);
    std::vector<orbitrace::tools::DeviceCredentials> devices;
    for (int i = 5; i < argc; ++i) {
      const auto credentials = orbitrace::tools::ParseCredentials(argv[i]);
      if (!credentials) return Usage();
      devices.push_back(*credentials);
    }
    const std::string request = orbitrace::tools::BuildLastPositionRequest(devices);
    const auto answerLength = static_cast<uint32_t>(8 + 20 * devices.size());
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < clients; ++i)
      threads.emplace_back(LastPositionClient, port, request, answerLength, requests);
    for (std::thread& t : threads) t.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed.load()) return 1;
    std::printf("requests_per_s %.1f\n", static_cast<double>(done.load()) / seconds);
    return 0;
  }
  return Usage();
}
