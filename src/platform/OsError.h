// The outcome of a system call: success, or the error number the system gave for its failure.
// The number is taken right at the failing call, so that whatever runs after it (a close, a log
// line) cannot change it, and callers above this layer ask an OsError what went wrong instead of
// looking at error numbers themselves.
#pragma once

#include <string>

namespace orbitrace {

class OsError {
 public:
  OsError() = default;  // success
  // The error of the system call that has just failed on the calling thread.
  static OsError Capture();
  // The error with number `code` (0: success), e.g. the result of a pthread function.
  static OsError FromCode(int code) { return OsError(code); }
  // The system's error for an operation the object cannot do (a file that is no disk file).
  static OsError NotSupported();

  bool ok() const { return code_ == 0; }
  int code() const { return code_; }
  // The system's text for the error; "" for success.
  std::string Text() const;

  // A file or folder (or a folder on its path) is missing.
  bool IsNotFound() const;
  // A file to be created is already there.
  bool IsFileExists() const;
  // A file is held by someone whose sharing mode excludes this open.
  bool IsSharingConflict() const;
  // A bind refused because another socket holds the address and port.
  bool IsAddressInUse() const;
  // A signal interrupted the call before it did anything; it may simply be repeated.
  bool IsInterrupted() const;
  // A call that may not wait found nothing to do yet (no data, no room).
  bool IsWouldBlock() const;

  // Throws std::system_error with this error and `call` (the failed call's name) as its text,
  // unless this is success.
  void ThrowIfFailed(const char* call) const;

  bool operator==(const OsError&) const = default;

 private:
  explicit OsError(int code) : code_(code) {}
  int code_ = 0;
};

// Makes `call` (a system call returning -1 on failure) again as long as it fails because a
// signal interrupted it; its first other result. After a failure, OsError::Capture() tells why.
template <typename F>
auto RetryOnInterrupt(F call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || !OsError::Capture().IsInterrupted()) return result;
  }
}

}  // namespace orbitrace
