// The parts of File that do not depend on the system.
#include "platform/FileSystem.h"

namespace orbitrace {

File::~File() {
  Close();
}

File::File(File&& other) noexcept
    : handle_(other.handle_), sizeAtOpen_(other.sizeAtOpen_), lastError_(other.lastError_) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    sizeAtOpen_ = other.sizeAtOpen_;
    lastError_ = other.lastError_;
    other.handle_ = -1;
  }
  return *this;
}

}  // namespace orbitrace
