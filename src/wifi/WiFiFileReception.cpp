#include "wifi/WiFiFileReception.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "wire/DeviceNames.h"
#include "wire/WeekFiles.h"
#include "wire/WiFiBytes.h"

namespace orbitrace {

namespace {

constexpr size_t kNamedFilePrefixSize = 10;

// The serial whose device folder receives the upload; a replacement's folder is created here.
uint32_t TargetSerial(const WiFiEnv& env, uint32_t serial) {
  const uint32_t target = env.context.registry.GetReplacement(serial);
  if (target != serial) {
    const std::string folder = DeviceFolder(env.settings.DataFolder, target);
    if (!folder.empty()) ForceDirectories(folder);
    env.Log(serial, kLevelINF, WiFiText("Заменяет прибор %u", target));
    // A number past the last serial names no device folder: nothing can be stored for it.
    if (!ValidSerial(target)) {
      env.Log(serial, kLevelERR,
              WiFiText("Номер заменяемого прибора %u больше %u: данные не сохранены", target,
                       kMaxSerial));
    }
  }
  return target;
}

// Appends at `end`, the end of the file, in one write (the file is held so that no other writer
// gets in). With SyncWrites the bytes are then made durable, also when there are none: the file
// may end in bytes of an earlier append that a crash cut off before their sync. The file's name
// is made durable too, in its folder and (for a device folder made since) in the data folder,
// unless this process did so before: also for a file that is not empty, since the process that
// created it may have ended before it synced those folders. A write or sync that fails is taken
// back, so that the file never keeps a piece of an upload that was not acknowledged; `error`
// then says why it failed and `step` which step it was.
bool AppendAt(const WiFiEnv& env, File& file, const std::string& path, int64_t end,
              const void* data, size_t size, std::string& error, WriteFailure& step) {
  OsError failure;
  step = WriteFailure::Write;
  if (!file.WriteAt(end, data, size)) {
    failure = file.LastError();
  } else if (env.settings.SyncWrites) {
    step = WriteFailure::Sync;
    if (env.options.syncData != nullptr) {
      failure = env.options.syncData(file);
    } else if (!file.SyncData()) {
      failure = file.LastError();
    }
    DurableNames& durable = env.context.durableNames;
    if (failure.ok() && (end == 0 || !durable.Contains(path))) {
      failure = SyncFolder(ExtractFileDir(path));
      if (failure.ok()) failure = SyncFolder(env.settings.DataFolder);
      if (failure.ok()) durable.Add(path);
    }
  }
  if (failure.ok()) return true;
  error = failure.Text();
  file.Truncate(end);
  return false;
}

// Logs why an upload could not be stored in the file at `path` (`error`: the system's text),
// at most once a minute per device, so that a full disk cannot flood the log.
void LogFileFault(const WiFiEnv& env, uint32_t serial, const std::string& path,
                  const std::string& error) {
  if (!env.context.fileFaults.Allow(serial, env.context.clock.TickCount())) return;
  env.Log(
      serial, kLevelERR,
      WiFiText("Не удалось записать файл %s: %s", ExtractFileName(path).c_str(), error.c_str()));
}

// Counts an upload that could not be stored because its file failed at `step`, and logs why.
void StoreFailed(const WiFiEnv& env, uint32_t serial, const std::string& path, WriteFailure step,
                 const std::string& error) {
  env.context.metrics.CountWriteFailure(step);
  LogFileFault(env, serial, path, error);
}

// Counts an upload whose file did not open, and logs why unless another holder merely stood in
// the way.
void OpenFailed(const WiFiEnv& env, uint32_t serial, const std::string& path, const File& file) {
  if (file.LastError().IsSharingConflict()) {
    env.context.metrics.CountWriteFailure(WriteFailure::Locked);
  } else {
    StoreFailed(env, serial, path, WriteFailure::Open, file.LastError().Text());
  }
}

// Opens an upload's file as `access` with `Disposition::OpenAlways`, keeping other writers out.
// An open that another holder stands in the way of is tried again for a short while
// (WiFiOptions::sharingRetryMs): where several servers share the data folder, one server's lock
// on a file goes only a moment after it closed the file (on GlusterFS about 10 ms, up to 40 ms
// seen), and a device whose blocks alternate between the servers is then answered at once
// instead of sending its block again after its own answer time-out.
bool OpenForAppend(const WiFiEnv& env, const std::string& path, Access access, File& file) {
  uint32_t waited = 0;
  uint32_t pauseMs = 5;
  for (;;) {
    if (file.Open(path, access, Share::Read, Disposition::OpenAlways)) return true;
    if (waited >= env.options.sharingRetryMs || !file.LastError().IsSharingConflict()) {
      return false;
    }
    const uint32_t ms = std::min(pauseMs, env.options.sharingRetryMs - waited);
    if (env.options.pauseBeforeRetry) {
      env.options.pauseBeforeRetry(ms);
    } else {
      SleepMs(ms);
    }
    waited += ms;
    pauseMs *= 2;
  }
}

// Takes the connection's kept file when it is the file at `path` still and could be held again:
// not renamed, deleted or changed in its attributes since (as far as notices have told, and a
// file that lost its last name is refused by the hold itself), nor held by another writer now.
// False otherwise; the kept file is then closed by the caller.
bool TakeKeptFile(const std::string& path, LastAppend& remembered, KeptFile& kept) {
  KeptFile& candidate = remembered.kept;
  if (!candidate.file.IsOpen() || remembered.path != path || candidate.watch->Changed() ||
      !candidate.file.HoldAgain()) {
    return false;
  }
  kept = std::move(candidate);
  return true;
}

// Bytes a file name may hold on both systems. Control bytes and the characters Windows forbids
// in names are out (with both systems' separators among them; a colon would name a drive or an
// alternate data stream). So are bytes from 0x80 on: Windows would read them as text of its ANSI
// code page, Linux takes them as they are (and they are mostly not UTF-8 there), so the same
// upload would name two different files in a data folder that servers on both systems share.
// A space is an ordinary character inside a name on both.
bool AllowedNameByte(unsigned char b) {
  if (b < 0x20 || b >= 0x7F) return false;
  return std::strchr("/\\:*?\"<>|", b) == nullptr;
}

// Names Windows opens as a device instead of a file, in any letter case, also with an extension
// ("nul.txt") or with spaces before it ("con .txt").
bool ReservedDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kDevices) {
    if (EqualsNoCase(base, device)) return true;
  }
  return base.size() == 4 &&
         (EqualsNoCase(base.substr(0, 3), "COM") || EqualsNoCase(base.substr(0, 3), "LPT")) &&
         base[3] >= '0' && base[3] <= '9';
}

}  // namespace

size_t RepeatOverlap(const unsigned char* tail, size_t n, const unsigned char* block,
                     size_t recordSize) {
  for (size_t k = n; k > 0; k -= recordSize) {
    if (std::memcmp(tail + (n - k), block, k) == 0) return k;
    if (k < 2 * recordSize) break;  // the next candidate would be below one record
  }
  return 0;
}

std::string PortableFileName(std::string_view name) {
  for (char c : name) {
    if (!AllowedNameByte(static_cast<unsigned char>(c))) return std::string();
  }
  // The dots and spaces that end a name, which Windows drops. A name of nothing else ("." and
  // ".." among them) is no file name.
  name = WithoutTrailingDotsAndSpaces(name);
  if (name.empty() || ReservedDeviceName(name)) return std::string();
  return std::string(name);
}

std::string NamedFileName(uint32_t serial, const unsigned char* block) {
  static constexpr int kOrder[6] = {4, 5, 2, 3, 0, 1};
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%07u-", serial);
  std::string name(prefix);
  for (int i : kOrder) name.push_back(static_cast<char>(block[i]));
  // The extension ends at its first zero byte; what follows that byte is not part of the name.
  const unsigned char* ext = block + 6;
  size_t extLength = 0;
  while (extLength < 4 && ext[extLength] != 0) ++extLength;
  if (extLength > 0) {
    name.push_back('.');
    name.append(reinterpret_cast<const char*>(ext), extLength);
  }
  // A name that ends in dots or spaces is stored without them, as Windows stores it; without an
  // extension (or with one of only dots and spaces) the name thus keeps no dot either.
  return PortableFileName(name);
}

void ReceiveFile(const WiFiEnv& env, const WiFiRequest& request, const unsigned char* data,
                 uint32_t length, LastAppend& last) {
  // Configuration uploads (record size 0) are stored without repeat removal.
  const WeekFileFormat kind = WeekFileOf(request.command);
  const uint32_t target = TargetSerial(env, request.serial);
  const std::string path = DeviceFilePath(env.settings.DataFolder, target,
                                          MondayOf(env.context.clock.Now()), kind.extension);
  if (path.empty()) return;  // no device folder: a replacement serial out of range was logged
  // Taken out at once: a failure below leaves nothing remembered, and no file kept.
  LastAppend remembered = std::move(last);
  last.Forget();
  KeptFile kept;
  File& file = kept.file;
  if (!TakeKeptFile(path, remembered, kept)) {
    remembered.kept.Close();
    // Where the file may be kept after this upload, it is watched before it is opened: a rename
    // or delete from then on is reported. (A file not there yet is kept from its next upload.)
    if (kind.recordSize != 0) {
      kept.slot = env.context.keptFiles.Take();
      if (kept.slot) kept.watch = env.context.keptFiles.Watch(path);
    }
    // A read-only week file is made writable (the other attributes stay) and appended to. The
    // attribute is looked at only when the open was refused, or when the open itself saw it
    // (where the system lets a privileged writer open a read-only file all the same), so that
    // the common upload costs no look at the file before its open.
    if (!OpenForAppend(env, path, Access::ReadWrite, file)) {
      if (!IsReadOnly(path) || !SetReadOnly(path, false) ||
          !OpenForAppend(env, path, Access::ReadWrite, file)) {
        OpenFailed(env, request.serial, path, file);
        return;
      }
    }
    if (file.ReadOnlyAtOpen()) SetReadOnly(path, false);
  }
  // The end of the file: its size, and where the upload is appended (the file is held so that
  // no other writer gets in).
  int64_t end = file.SizeAtOpen();

  const unsigned char* part = data;
  size_t partLength = length;
  std::string record;
  // A record file's last bytes after this append, as many as are known (the tail compared and
  // the part appended), remembered for the next upload once the append succeeded.
  std::string keep;
  bool keepTail = false;
  if (kind.recordSize != 0) {
    if (length % kind.recordSize != 0) return;
    // A file that ends in part of a record kept the start of an append that a crash cut short.
    // Those bytes were never acknowledged (an acknowledged block is written whole) and would
    // put every later record out of step: they are cut off before the comparison.
    const int64_t torn = end % static_cast<int64_t>(kind.recordSize);
    if (torn != 0) {
      if (!file.Truncate(end - torn)) {
        StoreFailed(env, request.serial, path, WriteFailure::CutBack, file.LastError().Text());
        return;
      }
      end -= torn;
      env.Log(request.serial, kLevelERR,
              WiFiText("Отрезан неполный хвост файла %s: %d байт", ExtractFileName(path).c_str(),
                       static_cast<int>(torn)));
    }
    size_t overlap = 0;
    std::string_view tail;  // the file's last bytes, as many as are known
    std::unique_ptr<char[]> readBack;
    bool tailRemembered = false;  // `tail` lies in remembered.tail
    if (end > 0 && length > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(end, length));
      if (remembered.end == end && file.IdAtOpen() != FileId() &&
          remembered.id == file.IdAtOpen() && remembered.tail.size() >= n &&
          remembered.path == path) {
        tail = std::string_view(remembered.tail).substr(remembered.tail.size() - n);
        tailRemembered = true;
      } else {
        readBack = AllocateBuffer(env.options, n);
        // A tail that cannot be read back cannot be compared: store nothing, acknowledge
        // nothing.
        if (!readBack) return;
        if (!file.ReadAt(end - static_cast<int64_t>(n), readBack.get(), n)) {
          StoreFailed(env, request.serial, path, WriteFailure::Read, file.LastError().Text());
          return;
        }
        tail = std::string_view(readBack.get(), n);
      }
      overlap = RepeatOverlap(Bytes(tail.data()), n, data, kind.recordSize);
    }
    part = data + overlap;
    partLength = length - overlap;
    // The tail ends where the part begins, so together they are the file's last bytes. A
    // remembered tail becomes the new one in place (it ends the remembered bytes, so what is
    // dropped is their front), and the steady run of uploads allocates nothing for it.
    const size_t fromPart = std::min(partLength, LastAppend::kTailKept);
    const size_t fromTail = std::min(tail.size(), LastAppend::kTailKept - fromPart);
    if (tailRemembered) {
      keep = std::move(remembered.tail);
      keep.erase(0, keep.size() - fromTail);
    } else {
      keep.reserve(fromTail + fromPart);
      keep.assign(tail.substr(tail.size() - fromTail));
    }
    keep.append(reinterpret_cast<const char*>(part) + (partLength - fromPart), fromPart);
    keepTail = true;
  } else if (request.command == wcConfig) {
    record = ConfigRecord(data, length, ToOleDateTime(env.context.clock.Now()));
    part = Bytes(record.data());
    partLength = record.size();
  }
  std::string error;
  WriteFailure step = WriteFailure::Write;
  if (!AppendAt(env, file, path, end, part, partLength, error, step)) {
    StoreFailed(env, request.serial, path, step, error);
    return;
  }
  if (keepTail) {
    last.path = path;
    last.id = file.IdAtOpen();
    last.end = end + static_cast<int64_t>(partLength);
    last.tail = std::move(keep);
    // Kept open, and let go of, for the connection's next upload.
    if (kept.watch != nullptr && kept.slot && file.LetGo()) last.kept = std::move(kept);
  }
  file.Close();
  env.context.metrics.CountWiFiStored(partLength);

  if (kind.recordSize == 0) {
    env.Log(request.serial, kLevelINF, "Принят конфиг");
  } else if (env.Logs(kLevelINF)) {
    env.Log(request.serial, kLevelINF, WiFiText("Принято %d байт", static_cast<int>(partLength)));
  }
  switch (request.command) {
    case wcDataBin:
    case wcDataSbin:
      SendPlain(env, kPlainDataAccept);
      break;
    case wcConfig:
      SendPlain(env, kPlainConfigAccept);
      break;
    case wcDataSbinFramed:
      SendFramed(env, request, kDataAccept, true);
      break;
    case wcConfigFramed:
      SendFramed(env, request, kConfigAccept, true);
      break;
    default:
      break;
  }
}

void ReceiveNamedFile(const WiFiEnv& env, const WiFiRequest& request, const unsigned char* data,
                      uint32_t length) {
  auto reject = [&] {
    SendFramed(env, request, kDataReject, false);
    env.Log(request.serial, kLevelERR, "файл не принят");
  };
  if (length < kNamedFilePrefixSize) return reject();
  // The name is judged before anything is looked up or created.
  if (NamedFileName(request.serial, data).empty()) return reject();
  const uint32_t target = TargetSerial(env, request.serial);
  const std::string folder = DeviceFolder(env.settings.DataFolder, target);
  if (folder.empty()) return reject();
  const std::string path = JoinPath(folder, NamedFileName(target, data));
  const size_t contentLength = length - kNamedFilePrefixSize;
  File file;
  if (!OpenForAppend(env, path, Access::Write, file)) {
    OpenFailed(env, request.serial, path, file);
    return reject();
  }
  std::string error;
  WriteFailure step = WriteFailure::Write;
  const bool done = AppendAt(env, file, path, file.SizeAtOpen(), data + kNamedFilePrefixSize,
                             contentLength, error, step);
  file.Close();
  if (!done) {
    StoreFailed(env, request.serial, path, step, error);
    return reject();
  }
  env.context.metrics.CountWiFiStored(contentLength);
  env.Log(request.serial, kLevelINF, WiFiText("Принято %d байт", static_cast<int>(contentLength)));
  SendFramed(env, request, kDataAccept, false);
}

}  // namespace orbitrace
