// The few socket calls the baseline servers share: a loopback listener, exact reads and whole
// sends. Each baseline is the least a server can do for its load, for "scripts/bench.sh server"
// to compare with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace baseline {

// A listening socket on 127.0.0.1:`port`; the process ends when it cannot be had.
inline int ListenLoopback(const char* portText) {
  signal(SIGPIPE, SIG_IGN);
  const int port = std::atoi(portText);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || port <= 0 || port > 65535 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// Reads exactly `n` bytes; false when the peer closed or the read failed first.
inline bool ReadExactly(int fd, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = recv(fd, p + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

inline bool SendAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The device folder name of `serial`: seven digits.
inline std::string Serial7(uint32_t serial) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%07u", serial);
  return buf;
}

// The main of a thread-per-connection baseline taking "PORT ARG": listens on PORT and serves
// every accepted connection with serve(fd, ARG) on a thread of its own, until killed.
inline int ServeThreadPerConnection(int argc, char** argv, const char* usage,
                                    void (*serve)(int fd, std::string arg)) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s\n", usage);
    return 2;
  }
  const int listener = ListenLoopback(argv[1]);
  const std::string arg = argv[2];
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(serve, fd, arg).detach();
  }
}

}  // namespace baseline
