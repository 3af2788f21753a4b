// The parts of Socket that do not depend on the system.
#include "platform/Socket.h"

#include <cstring>

namespace orbitrace {

Socket::~Socket() {
  Close();
}

Socket::Socket(Socket&& other) noexcept
    : fd_(other.fd_),
      kind_(other.kind_),
      sentOnPipe_(other.sentOnPipe_),
      lastError_(other.lastError_),
      receiveTimeoutMs_(other.receiveTimeoutMs_),
      sendTimeoutMs_(other.sendTimeoutMs_),
      peerKnown_(other.peerKnown_),
      peerAddress_(other.peerAddress_),
      peerPort_(other.peerPort_) {
  // The source is left without a descriptor, so its destructor's Close() cannot close the one this
  // object now owns.
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The self check keeps a self-move from closing the descriptor it would then keep. This
    // object's own descriptor is closed before the other's is taken over.
    Close();
    fd_ = other.fd_;
    kind_ = other.kind_;
    sentOnPipe_ = other.sentOnPipe_;
    lastError_ = other.lastError_;
    receiveTimeoutMs_ = other.receiveTimeoutMs_;
    sendTimeoutMs_ = other.sendTimeoutMs_;
    peerKnown_ = other.peerKnown_;
    peerAddress_ = other.peerAddress_;
    peerPort_ = other.peerPort_;
    other.fd_ = -1;
  }
  return *this;
}

bool Socket::AcceptedPeer(uint32_t& address, uint16_t& port) const {
  if (!peerKnown_) return false;
  // Both are kept in network byte order, as accept() gave them.
  uint8_t a[4], p[2];
  std::memcpy(a, &peerAddress_, sizeof a);
  std::memcpy(p, &peerPort_, sizeof p);
  address = static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 |
            static_cast<uint32_t>(a[2]) << 8 | a[3];
  port = static_cast<uint16_t>(p[0] << 8 | p[1]);
  return true;
}

}  // namespace orbitrace
