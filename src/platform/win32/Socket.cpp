#include "platform/Socket.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/win32/WinApi.h"

namespace orbitrace {

namespace {

// The events WaitFor() waits for.
constexpr short kReadable = 1;
constexpr short kWritable = 2;

// Pipe buffers and the default time-out of a client waiting for the busy pipe.
constexpr DWORD kPipeBufferSize = 4096;
constexpr DWORD kPipeDefaultTimeoutMs = 10000;
// How long Close() gives a pipe client to read an answer before it is disconnected (the
// disconnection drops what the client has not read yet).
constexpr uint64_t kPipeAnswerReadMs = 2000;
// Polling step of a wait for data on a pipe.
constexpr DWORD kPipePollMs = 5;
// How long the server end waits for its client to take an answer larger than the pipe's buffer.
constexpr DWORD kPipeAnswerWriteMs = 10000;

SOCKET AsSocket(intptr_t fd) {
  return static_cast<SOCKET>(fd);
}
intptr_t FromSocket(SOCKET s) {
  return static_cast<intptr_t>(s);
}

std::wstring PipePath(const std::string& name) {
  return L"\\\\.\\pipe\\" + win32::Widen(name);
}

// Winsock is started once per process (and never shut down: sockets may live until the process
// ends). Its result: 0, or the error of the start-up.
int StartWinsock() {
  static const int result = [] {
    WSADATA data;
    const int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) return rc;
    if (LOBYTE(data.wVersion) != 2) {
      WSACleanup();
      return static_cast<int>(WSAVERNOTSUPPORTED);
    }
    return 0;
  }();
  return result;
}

bool IsPipeClosed(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

// One ReadFile or WriteFile on a pipe handle, overlapped or not, waiting for it to complete, on
// an overlapped handle at most `waitMs` (then it is cancelled and fails with WAIT_TIMEOUT).
// The error (0: success); `done` is the byte count, also for ERROR_MORE_DATA.
DWORD PipeTransfer(HANDLE h, bool write, void* buffer, DWORD size, DWORD& done,
                   DWORD waitMs = INFINITE) {
  done = 0;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) return GetLastError();
  const BOOL ok =
      write ? WriteFile(h, buffer, size, nullptr, &ov) : ReadFile(h, buffer, size, nullptr, &ov);
  DWORD error = ok ? 0 : GetLastError();
  if (error == ERROR_IO_PENDING && WaitForSingleObject(ov.hEvent, waitMs) == WAIT_TIMEOUT) {
    CancelIoEx(h, &ov);
    GetOverlappedResult(h, &ov, &done, TRUE);
    CloseHandle(ov.hEvent);
    return WAIT_TIMEOUT;
  }
  if (ok || error == ERROR_IO_PENDING || error == ERROR_MORE_DATA) {
    error = GetOverlappedResult(h, &ov, &done, TRUE) ? 0 : GetLastError();
  }
  CloseHandle(ov.hEvent);
  return error;
}

// Waits for data (or the other end's close) on a pipe. PeekNamedPipe is the only wait that
// leaves the message in the pipe, so this polls; an empty message is not seen by it.
PollResult WaitPipeReadable(HANDLE h, uint32_t timeoutMs, OsError& lastError) {
  const uint64_t deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD error = GetLastError();
      if (IsPipeClosed(error)) return PollResult::Ready;  // the receive reports the close
      lastError = OsError::FromCode(static_cast<int>(error));
      return PollResult::Failed;
    }
    if (available > 0) return PollResult::Ready;
    const uint64_t now = GetTickCount64();
    if (now >= deadline) return PollResult::Timeout;
    Sleep(static_cast<DWORD>(std::min<uint64_t>(deadline - now, kPipePollMs)));
  }
}

OsError LastSocketError() {
  return OsError::FromCode(WSAGetLastError());
}

int ClampedSize(size_t size) {
  return static_cast<int>(std::min<size_t>(size, INT_MAX));
}

}  // namespace

// ---- Socket ----

PollResult Socket::WaitReadable(uint32_t timeoutMs) {
  return WaitFor(kReadable, timeoutMs);
}

PollResult Socket::WaitFor(short events, uint32_t timeoutMs) {
  if (fd_ == -1) return PollResult::Failed;
  if (kind_ != Kind::Socket) {
    if (events != kReadable) return PollResult::Ready;  // a pipe write waits by itself
    return WaitPipeReadable(win32::AsHandle(fd_), timeoutMs, lastError_);
  }
  fd_set set;
  FD_ZERO(&set);
  FD_SET(AsSocket(fd_), &set);
  timeval tv{};
  tv.tv_sec = static_cast<long>(timeoutMs / 1000);
  tv.tv_usec = static_cast<long>(timeoutMs % 1000) * 1000;
  // A closed connection or an error counts as readable: the next receive reports it.
  const int rc = ::select(0, events == kReadable ? &set : nullptr,
                          events == kWritable ? &set : nullptr, nullptr, &tv);
  if (rc == SOCKET_ERROR) {
    lastError_ = LastSocketError();
    return PollResult::Failed;
  }
  return rc == 0 ? PollResult::Timeout : PollResult::Ready;
}

long Socket::Receive(void* buffer, size_t size) {
  if (fd_ == -1) {
    lastError_ = OsError::FromCode(WSAENOTSOCK);
    return -1;
  }
  if (kind_ != Kind::Socket) {
    const HANDLE h = win32::AsHandle(fd_);
    DWORD n = 0;
    DWORD error =
        PipeTransfer(h, false, buffer, static_cast<DWORD>(std::min<size_t>(size, MAXDWORD)), n);
    if (error == ERROR_MORE_DATA) {
      // The message was longer than the buffer: the caller gets its beginning, the rest of it
      // is read and dropped so that the next receive starts with the next message.
      const DWORD got = n;
      char rest[512];
      do {
        error = PipeTransfer(h, false, rest, sizeof rest, n);
      } while (error == ERROR_MORE_DATA);
      return static_cast<long>(got);
    }
    if (error == 0) return static_cast<long>(n);
    if (IsPipeClosed(error)) return 0;
    lastError_ = OsError::FromCode(static_cast<int>(error));
    return -1;
  }
  const int n = ::recv(AsSocket(fd_), static_cast<char*>(buffer), ClampedSize(size), 0);
  if (n == SOCKET_ERROR) {
    lastError_ = LastSocketError();
    return -1;
  }
  return n;
}

long Socket::Peek(void* buffer, size_t size) {
  if (fd_ == -1 || kind_ != Kind::Socket) {
    lastError_ = OsError::FromCode(WSAENOTSOCK);
    return -1;
  }
  const int n = ::recv(AsSocket(fd_), static_cast<char*>(buffer), ClampedSize(size), MSG_PEEK);
  if (n == SOCKET_ERROR) {
    lastError_ = LastSocketError();
    return -1;
  }
  return n;
}

bool Socket::ReceiveMessage(std::string& message, size_t maxSize) {
  message.clear();
  if (fd_ == -1 || kind_ == Kind::Socket) {
    lastError_ = OsError::FromCode(WSAENOTSOCK);
    return false;
  }
  // A message-mode read gives ERROR_MORE_DATA while the message goes on.
  const HANDLE h = win32::AsHandle(fd_);
  char piece[kPipeBufferSize];
  for (;;) {
    DWORD n = 0;
    const DWORD error = PipeTransfer(h, false, piece, sizeof piece, n);
    if (message.size() + n > maxSize) {
      lastError_ = OsError::FromCode(ERROR_MORE_DATA);
      return false;
    }
    message.append(piece, n);
    if (error == 0) return true;
    if (error != ERROR_MORE_DATA) {
      lastError_ = OsError::FromCode(static_cast<int>(error));
      return false;
    }
  }
}

long Socket::ReceiveWithin(void* buffer, size_t size, uint32_t timeoutMs) {
  if (fd_ == -1) {
    lastError_ = OsError::FromCode(WSAENOTSOCK);
    return kReceiveWaitFailed;
  }
  // A wait and then the receive: a receive that ran into SO_RCVTIMEO leaves a Windows socket in
  // an undefined state, and the connection is to go on after a time-out.
  if (timeoutMs != 0) {
    switch (WaitFor(kReadable, timeoutMs)) {
      case PollResult::Ready:
        break;
      case PollResult::Timeout:
        return kReceiveTimedOut;
      case PollResult::Failed:
        return kReceiveWaitFailed;
    }
  }
  return Receive(buffer, size);
}

long Socket::ReceiveOrWait(void* buffer, size_t size, uint32_t timeoutMs) {
  // The wait returns at once when something has arrived already.
  return ReceiveWithin(buffer, size, timeoutMs == 0 ? 0x7FFFFFFFu : timeoutMs);
}

bool Socket::SendAllWithin(const void* data, size_t size, uint32_t timeoutMs) {
  if (fd_ == -1) {
    lastError_ = OsError::FromCode(WSAENOTSOCK);
    return false;
  }
  if (kind_ != Kind::Socket)
    return SendMessage(std::string_view(static_cast<const char*>(data), size));
  // Each send waits at most SO_SNDTIMEO for room in the buffer. A send that ran into it fails
  // the connection, which is not used for sending after that anyway.
  if (timeoutMs != sendTimeoutMs_) {
    const DWORD value = timeoutMs;
    if (::setsockopt(AsSocket(fd_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value),
                     sizeof value) != 0) {
      lastError_ = LastSocketError();
      return false;
    }
    sendTimeoutMs_ = timeoutMs;
  }
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const int n = ::send(AsSocket(fd_), p, ClampedSize(size), 0);
    if (n == SOCKET_ERROR) {
      lastError_ = LastSocketError();
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Socket::SendAll(const void* data, size_t size) {
  // Without a time-out: SO_SNDTIMEO 0.
  return SendAllWithin(data, size, 0);
}

bool Socket::SendMessage(std::string_view data) {
  if (fd_ == -1) {
    lastError_ = OsError::FromCode(WSAENOTSOCK);
    return false;
  }
  if (kind_ != Kind::Socket) {
    if (data.size() > MAXDWORD) return false;
    DWORD n = 0;
    // An answer larger than the pipe's buffer is taken by the client in pieces: a client that
    // does not read may not hold the server end for ever.
    const DWORD error = PipeTransfer(win32::AsHandle(fd_), true, const_cast<char*>(data.data()),
                                     static_cast<DWORD>(data.size()), n,
                                     kind_ == Kind::PipeServer ? kPipeAnswerWriteMs : INFINITE);
    if (error != 0) {
      lastError_ = OsError::FromCode(static_cast<int>(error));
      return false;
    }
    sentOnPipe_ = true;
    return n == data.size();
  }
  const int n = ::send(AsSocket(fd_), data.data(), ClampedSize(data.size()), 0);
  if (n == SOCKET_ERROR) {
    lastError_ = LastSocketError();
    return false;
  }
  return static_cast<size_t>(n) == data.size();
}

bool Socket::PeerAddress(std::string& address, uint16_t& port) const {
  sockaddr_in addr{};
  if (peerKnown_) {
    addr.sin_addr.s_addr = peerAddress_;
    addr.sin_port = peerPort_;
  } else {
    int len = sizeof addr;
    if (fd_ == -1 || kind_ != Kind::Socket ||
        ::getpeername(AsSocket(fd_), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET) {
      return false;
    }
  }
  const auto* b = reinterpret_cast<const unsigned char*>(&addr.sin_addr);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  address = text;
  port = ntohs(addr.sin_port);
  return true;
}

void Socket::Shutdown() {
  if (fd_ == -1) return;
  switch (kind_) {
    case Kind::Socket:
      ::shutdown(AsSocket(fd_), SD_BOTH);
      break;
    case Kind::PipeServer:
      DisconnectNamedPipe(win32::AsHandle(fd_));
      break;
    case Kind::PipeClient:
      break;  // a pipe's client end has no half-close; Close() ends it
  }
}

void Socket::Close() {
  if (fd_ == -1) return;
  switch (kind_) {
    case Kind::Socket:
      ::closesocket(AsSocket(fd_));
      break;
    case Kind::PipeClient:
      CloseHandle(win32::AsHandle(fd_));
      break;
    case Kind::PipeServer: {
      // Disconnecting drops what the client has not read yet: after an answer, wait (a little)
      // for the client to read it and go. FlushFileBuffers would wait for a client that never
      // reads without limit.
      const HANDLE h = win32::AsHandle(fd_);
      if (sentOnPipe_) {
        const uint64_t deadline = GetTickCount64() + kPipeAnswerReadMs;
        for (;;) {
          DWORD available = 0;
          if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) break;  // gone
          if (GetTickCount64() >= deadline) break;
          Sleep(kPipePollMs);
        }
      }
      DisconnectNamedPipe(h);  // the handle belongs to the ListeningSocket
      break;
    }
  }
  fd_ = -1;
  kind_ = Kind::Socket;
  sentOnPipe_ = false;
}

// ---- ListeningSocket ----

ListeningSocket::~ListeningSocket() {
  Close();
}

ListenResult ListeningSocket::Finish(intptr_t fd, ListenResult result, const OsError& error) {
  std::lock_guard<std::mutex> lock(mu_);
  OsError failure = error;
  if (result == ListenResult::Ok) {
    const HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wake == nullptr) {
      failure = OsError::FromCode(static_cast<int>(GetLastError()));
      result = ListenResult::SocketFailed;
    } else {
      wake_ = win32::FromHandle(wake);
    }
  }
  if (result != ListenResult::Ok) {
    lastError_ = failure;
    if (fd != -1) {
      if (pipe_) {
        CloseHandle(win32::AsHandle(fd));
      } else {
        ::closesocket(AsSocket(fd));
      }
    }
    return result;
  }
  fd_ = fd;
  // A stop that came before the socket existed still applies to it.
  if (shutdown_) SetEvent(win32::AsHandle(wake_));
  return result;
}

ListenResult ListeningSocket::OpenTcp(uint16_t port) {
  Close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    pipe_ = false;
  }
  if (const int rc = StartWinsock(); rc != 0)
    return Finish(-1, ListenResult::SocketFailed, OsError::FromCode(rc));
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Finish(-1, ListenResult::SocketFailed, LastSocketError());
  // SO_REUSEADDR on Windows would let a second program bind the port while this one listens
  // on it (and take its clients); exclusive use fails that bind instead. Unlike Linux, Windows
  // needs no option to bind the port of a closed listener again while its old connections
  // linger.
  const BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Finish(FromSocket(s), ListenResult::BindFailed, LastSocketError());
  if (::listen(s, SOMAXCONN) != 0)
    return Finish(FromSocket(s), ListenResult::ListenFailed, LastSocketError());
  return Finish(FromSocket(s), ListenResult::Ok, OsError());
}

ListenResult ListeningSocket::OpenLocal(const std::string& name, int) {
  Close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    pipe_ = true;
  }
  const std::wstring path = PipePath(name);
  // The name belongs to the server that created it first: a second server fails here. Wine 8
  // ignores FILE_FLAG_FIRST_PIPE_INSTANCE, so a pipe of that name found with a short wait (an
  // instance free or busy) counts as taken too.
  if (WaitNamedPipeW(path.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT)
    return Finish(-1, ListenResult::BindFailed, OsError::FromCode(ERROR_ACCESS_DENIED));
  // One instance; clients that find it busy wait in WaitNamedPipe. Overlapped, so that
  // Shutdown() can end the wait for a client.
  const HANDLE h = CreateNamedPipeW(
      path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
      kPipeBufferSize, kPipeBufferSize, kPipeDefaultTimeoutMs, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Finish(-1, ListenResult::BindFailed,
                  OsError::FromCode(static_cast<int>(GetLastError())));
  }
  return Finish(win32::FromHandle(h), ListenResult::Ok, OsError());
}

Socket ListeningSocket::Accept() {
  // A socket has one event selection: one Accept() waits at a time, the others wait for it
  // here, and find the socket shut down when a stop came meanwhile.
  const std::lock_guard<std::mutex> waitInTurn(acceptMu_);
  intptr_t fd;
  HANDLE wake;
  bool pipe;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = fd_;
    wake = win32::AsHandle(wake_);
    pipe = pipe_;
    if (fd == -1 || shutdown_) {
      lastError_ = OsError::FromCode(fd == -1 ? WSAENOTSOCK : ERROR_OPERATION_ABORTED);
      return Socket();
    }
  }
  const auto fail = [this](DWORD code) {
    std::lock_guard<std::mutex> lock(mu_);
    lastError_ = OsError::FromCode(static_cast<int>(code));
    return Socket();
  };
  const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ready == nullptr) return fail(GetLastError());
  struct EventGuard {
    HANDLE h;
    ~EventGuard() { CloseHandle(h); }
  } guard{ready};
  const HANDLE events[2] = {ready, wake};

  if (pipe) {
    const HANDLE h = win32::AsHandle(fd);
    OVERLAPPED ov{};
    ov.hEvent = ready;
    if (!ConnectNamedPipe(h, &ov)) {
      const DWORD error = GetLastError();
      if (error == ERROR_PIPE_CONNECTED) return Socket(fd, Socket::Kind::PipeServer);
      if (error != ERROR_IO_PENDING) {
        // ERROR_NO_DATA: a client came and went before the wait; the instance is free again
        // after the disconnect.
        DisconnectNamedPipe(h);
        return fail(error);
      }
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(h, &ov);
      }
    }
    // `ov` is on this stack: its operation has ended (or been cancelled) before this returns.
    DWORD unused = 0;
    if (!GetOverlappedResult(h, &ov, &unused, TRUE)) {
      const DWORD error = GetLastError();
      DisconnectNamedPipe(h);
      return fail(error);
    }
    if (WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) {
      DisconnectNamedPipe(h);  // connected just as the stop came: not served
      return fail(ERROR_OPERATION_ABORTED);
    }
    return Socket(fd, Socket::Kind::PipeServer);
  }

  // The listening socket is non-blocking while the accept waits for the event of a connection
  // request or of Shutdown().
  const SOCKET listener = AsSocket(fd);
  if (::WSAEventSelect(listener, ready, FD_ACCEPT) != 0)
    return fail(static_cast<DWORD>(WSAGetLastError()));
  sockaddr_in peer{};
  SOCKET client;
  DWORD error = 0;
  for (;;) {
    int peerLength = sizeof peer;
    client = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (client != INVALID_SOCKET) break;
    error = static_cast<DWORD>(WSAGetLastError());
    if (error != WSAEWOULDBLOCK) break;
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
      error = ERROR_OPERATION_ABORTED;
      break;
    }
    ResetEvent(ready);
  }
  ::WSAEventSelect(listener, nullptr, 0);
  if (client == INVALID_SOCKET) return fail(error);
  // The accepted socket inherits the event selection and the non-blocking mode: undo both.
  ::WSAEventSelect(client, nullptr, 0);
  u_long blocking = 0;
  ::ioctlsocket(client, FIONBIO, &blocking);
  Socket accepted(FromSocket(client));
  if (peer.sin_family == AF_INET) {
    accepted.peerKnown_ = true;
    accepted.peerAddress_ = peer.sin_addr.s_addr;
    accepted.peerPort_ = peer.sin_port;
  }
  return accepted;
}

OsError ListeningSocket::LastError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastError_;
}

void ListeningSocket::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shutdown_ = true;
  if (wake_ != -1) SetEvent(win32::AsHandle(wake_));
}

void ListeningSocket::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ != -1) {
    if (pipe_) {
      CloseHandle(win32::AsHandle(fd_));
    } else {
      ::closesocket(AsSocket(fd_));
    }
    fd_ = -1;
  }
  if (wake_ != -1) {
    CloseHandle(win32::AsHandle(wake_));
    wake_ = -1;
  }
}

uint16_t ListeningSocket::LocalPort() const {
  std::lock_guard<std::mutex> lock(mu_);
  sockaddr_in addr{};
  int len = sizeof addr;
  if (fd_ == -1 || pipe_ ||
      ::getsockname(AsSocket(fd_), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// ---- control pipe client ----

Socket ConnectControlSocket(const std::string& name, uint32_t timeoutMs) {
  const std::wstring path = PipePath(name);
  const uint64_t deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
        CloseHandle(h);
        return Socket();
      }
      return Socket(win32::FromHandle(h), Socket::Kind::PipeClient);
    }
    // Busy: the one instance serves another client. Nobody listens: no pipe of that name.
    if (GetLastError() != ERROR_PIPE_BUSY) return Socket();
    const uint64_t now = GetTickCount64();
    if (now >= deadline) return Socket();
    // A wait of 0 would mean the pipe's default time-out.
    const DWORD wait = static_cast<DWORD>(std::max<uint64_t>(1, deadline - now));
    // Fails when the time ran out or the pipe is gone; the next open tells which.
    WaitNamedPipeW(path.c_str(), wait);
  }
}

Socket ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMs, OsError& error) {
  if (const int rc = StartWinsock(); rc != 0) {
    error = OsError::FromCode(rc);
    return Socket();
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    error = OsError::FromCode(WSAEHOSTUNREACH);
    return Socket();
  }
  sockaddr_in addr{};
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  freeaddrinfo(found);
  addr.sin_port = htons(port);

  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    error = OsError::FromCode(WSAGetLastError());
    return Socket();
  }
  Socket socket(FromSocket(s));
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    error = OsError::FromCode(WSAGetLastError());
    return Socket();
  }
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      error = OsError::FromCode(WSAGetLastError());
      return Socket();
    }
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeoutMs / 1000);
    tv.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
    const int ready = select(0, nullptr, &writable, &failed, &tv);
    if (ready <= 0) {
      error = OsError::FromCode(ready == 0 ? WSAETIMEDOUT : WSAGetLastError());
      return Socket();
    }
    int soError = 0;
    int len = sizeof soError;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0)
      soError = WSAGetLastError();
    if (soError != 0) {
      error = OsError::FromCode(soError);
      return Socket();
    }
  }
  u_long blocking = 0;
  if (ioctlsocket(s, FIONBIO, &blocking) != 0) {
    error = OsError::FromCode(WSAGetLastError());
    return Socket();
  }
  const BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  error = OsError();
  return socket;
}

}  // namespace orbitrace
