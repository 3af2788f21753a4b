// The parts of Socket that do not depend on the system.
#include "platform/Socket.h"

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
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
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

}  // namespace orbitrace
