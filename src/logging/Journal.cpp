#include "logging/Journal.h"

#include "logging/LogWriter.h"
#include "platform/FileSystem.h"
#include "platform/TextCodec.h"

namespace orbitrace {

void Journal::SetFile(std::string path) {
  std::lock_guard<std::mutex> lock(configMu_);
  file_ = std::move(path);
}

void Journal::SetMutex(NamedMutex* mutex) {
  std::lock_guard<std::mutex> lock(configMu_);
  mutex_ = mutex;
}

void Journal::SetEcho(JournalSink* echo) {
  std::lock_guard<std::mutex> lock(configMu_);
  echo_ = echo;
}

void Journal::WriteJournal(std::string_view message, JournalLevel level) noexcept {
  try {
    std::string path;
    NamedMutex* mutex = nullptr;
    JournalSink* echo = nullptr;
    {
      std::lock_guard<std::mutex> lock(configMu_);
      path = file_;
      mutex = mutex_;
      echo = echo_;
    }
    // The echo gets the line whether or not the file takes it.
    if (echo != nullptr) echo->Echo(level, message);
    NamedLock lock(mutex, 1000);
    if (!lock || path.empty()) return;
    File f;
    if (!f.Open(path, Access::Write, Share::Read, Disposition::OpenAlways)) return;
    if (f.SeekEnd() < 0) return;
    const std::string prefix = FormatLogTime(clock_.Now()) + " ";
    f.Write(prefix);
    f.Write(Utf8ToCp1251(message));
    f.Write("\r\n", 2);
  } catch (...) {
    // Out of memory while formatting: the message is lost, the caller is never told.
  }
}

}  // namespace orbitrace
