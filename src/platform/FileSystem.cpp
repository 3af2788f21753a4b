// The parts of the file layer that do not depend on the system.
#include "platform/FileSystem.h"

#include <algorithm>

namespace orbitrace {

File::~File() {
  Close();
}

File::File(File&& other) noexcept
    : handle_(other.handle_),
      sizeAtOpen_(other.sizeAtOpen_),
      idAtOpen_(other.idAtOpen_),
      readOnlyAtOpen_(other.readOnlyAtOpen_),
      lockType_(other.lockType_),
      held_(other.held_),
      writing_(other.writing_),
      lastError_(other.lastError_) {
  // The moved-from file counts as closed, so its destructor's Close() leaves the handle to this
  // one; its other fields keep their values.
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The handle this file held is closed before it takes the other's, so that handle and its lock
    // are not leaked; the self-move test keeps it from closing the handle it would take.
    Close();
    handle_ = other.handle_;
    sizeAtOpen_ = other.sizeAtOpen_;
    idAtOpen_ = other.idAtOpen_;
    readOnlyAtOpen_ = other.readOnlyAtOpen_;
    lockType_ = other.lockType_;
    held_ = other.held_;
    writing_ = other.writing_;
    lastError_ = other.lastError_;
    other.handle_ = -1;
  }
  return *this;
}

OsError ReadWholeFile(const std::string& path, std::string& out, size_t maxBytes,
                      FileVersion* version) {
  out.clear();
  File f;
  if (!f.Open(path, Access::Read, Share::ReadWrite, Disposition::OpenExisting)) {
    return f.LastError();
  }
  char buf[65536];
  for (;;) {
    // Reading stops once out holds maxBytes, even before the file's end, so a longer file comes
    // back cut off without a failure.
    const size_t want = std::min(sizeof buf, maxBytes - out.size());
    if (want == 0) break;
    const int64_t r = f.Read(buf, want);
    // On a read failure, out keeps the bytes read before it.
    if (r < 0) return f.LastError();
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  // A file without a version is no disk file (a device, say).
  if (version != nullptr && !f.Version(*version)) return OsError::NotSupported();
  return OsError();
}

}  // namespace orbitrace
