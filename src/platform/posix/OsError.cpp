/*
 * Wraps a POSIX errno value: Capture reads errno right after a failed call, Text turns the code
 * into a message through strerror_r, the Is* tests match common codes, and ThrowIfFailed raises it
 * as a std::system_error naming the failed call.
 */
#include "platform/OsError.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace orbitrace {

namespace {
// strerror_r comes in two forms: the GNU one returns the text, the XSI one fills the buffer.
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char*) {
  return text;
}
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
}  // namespace

OsError OsError::Capture() {
  return OsError(errno);
}

OsError OsError::NotSupported() {
  return OsError(EINVAL);
}

std::string OsError::Text() const {
  // A success has no text, so strerror_r is never asked about code 0.
  if (ok()) return std::string();
  char buffer[256] = "";
  return ErrorTextOf(strerror_r(code_, buffer, sizeof buffer), buffer);
}

bool OsError::IsNotFound() const {
  return code_ == ENOENT;
}

bool OsError::IsFileExists() const {
  return code_ == EEXIST;
}

bool OsError::IsSharingConflict() const {
  return code_ == EBUSY;
}

bool OsError::IsAddressInUse() const {
  return code_ == EADDRINUSE;
}

bool OsError::IsInterrupted() const {
  return code_ == EINTR;
}

bool OsError::IsWouldBlock() const {
  // Both codes are tested because POSIX lets them differ; where they are equal the second test is
  // redundant.
  return code_ == EAGAIN || code_ == EWOULDBLOCK;
}

void OsError::ThrowIfFailed(const char* call) const {
  if (!ok()) throw std::system_error(code_, std::generic_category(), call);
}

}  // namespace orbitrace
