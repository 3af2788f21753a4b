#include "registry/DispPasswords.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "core/FileHeadCache.h"
#include "platform/FileSystem.h"

namespace orbitrace {

namespace {

constexpr size_t kMaxPasswordFileSize = 8;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

uint32_t PasswordFileSerial(std::string_view fileName) {
  const std::string name = ToLowerAscii(fileName);
  // Five to seven digits, any one character but a line feed, then "psw"; the longest run of
  // digits that lets the rest match is taken.
  for (size_t k = 7; k >= 5; --k) {
    if (name.size() < k + 4) continue;
    bool digits = true;
    for (size_t i = 0; i < k && digits; ++i) digits = IsDigit(name[i]);
    if (!digits || name[k] == '\n' || name.compare(k + 1, 3, "psw") != 0) continue;
    uint32_t serial = 0;
    for (size_t i = 0; i < k; ++i) serial = serial * 10 + static_cast<uint32_t>(name[i] - '0');
    return serial;
  }
  return 0;
}

void ScanPasswordsFolder(const std::string& passwordsDir, const std::string& subfolder,
                         DispPasswordListBuilder& list) {
  const std::string base = WithTrailingDelim(passwordsDir);
  WalkSourceTree(base, subfolder, [&](const std::string& sub, const std::string& name) {
    const uint32_t serial = PasswordFileSerial(name);
    if (serial == 0 || list.FindDevice(serial)) return;
    const std::string path = base + sub + name;
    File f;
    if (!FileExists(path) ||
        !f.Open(path, Access::Read, Share::ReadWrite, Disposition::OpenExisting)) {
      return;
    }
    const int64_t size = f.Size();
    if (size < 1 || size > static_cast<int64_t>(kMaxPasswordFileSize)) return;
    char data[kMaxPasswordFileSize];
    if (f.Read(data, static_cast<size_t>(size)) != size) return;
    const size_t length = strnlen(data, static_cast<size_t>(size));
    DispPasswordEntry entry;
    entry.Serial = serial;
    if (length > 0) {
      std::memcpy(entry.Password.data(), data, length);
      for (size_t i = length; i < 8; ++i) entry.Password[i] = ' ';
    }
    list.Add(entry);
  });
}

DispPasswordList::DispPasswordList(const Settings& settings, const MutexSlot& listMutex,
                                   Journal& journal, std::function<void()> requestRetry,
                                   Metrics* metrics)
    : settings_(settings),
      journal_(journal),
      requestRetry_(std::move(requestRetry)),
      metrics_(metrics),
      list_(listMutex) {}

bool DispPasswordList::UpdateDispPasswords() {
  busy_ = true;
  bool updated = false;
  try {
    const RebuildTimer timer;
    ForceDirectories(settings_.PasswordsDir);
    DispPasswordListBuilder builder;
    ScanPasswordsFolder(settings_.PasswordsDir, "", builder);
    std::vector<DispPasswordEntry> entries = builder.TakeSorted();
    WriteListFile(entries);
    const size_t count = entries.size();
    if (list_.Swap(entries, kDispSwapWaitMs)) {
      updated = true;
      if (metrics_ != nullptr) metrics_->CountRebuild(RegistryList::Passwords, count, timer.Ns());
    } else {
      if (metrics_ != nullptr) metrics_->CountRebuildFailure(RegistryList::Passwords);
      if (requestRetry_) requestRetry_();
    }
  } catch (const std::exception& e) {
    // Out of memory or a failed listing: the old list stays until the next change.
    journal_.WriteJournal(std::string("Ошибка при обновлении списка паролей: ") + e.what(),
                          JournalLevel::Error);
    if (metrics_ != nullptr) metrics_->CountRebuildFailure(RegistryList::Passwords);
  }
  busy_ = false;
  return updated;
}

void DispPasswordList::WriteListFile(const std::vector<DispPasswordEntry>& entries) const {
  ListFileWriter out;
  if (!out.Open(JoinPath(settings_.ProgramDir, kDispPasswordsFile))) return;
  char line[64];
  int n = std::snprintf(line, sizeof line, "Dev count: %d\r\n", static_cast<int>(entries.size()));
  out.WriteLine(std::string_view(line, static_cast<size_t>(n)));
  for (const DispPasswordEntry& e : entries) {
    n = std::snprintf(line, sizeof line, "%7u\t%s\r\n", e.Serial, e.Password.data());
    out.WriteLine(std::string_view(line, static_cast<size_t>(n)));
  }
  out.Close();
}

std::optional<DispPasswordEntry> DispPasswordList::FindDispPassword(uint32_t serial) const {
  return list_.Find(serial, kDispLookupWaitMs);
}

void DispPasswordList::Clear() {
  list_.ForceClear(kDispLookupWaitMs);
}

std::vector<DispPasswordEntry> DispPasswordList::Snapshot() const {
  return list_.Snapshot(kDispLookupWaitMs);
}

PasswordFile ReadPasswordFile(const std::string& path, std::array<char, 9>& bytes,
                              FileHeadCache& files) {
  bytes.fill('\0');
  FileHead head;
  const PasswordFile result = files.Read(path, head);
  if (result == PasswordFile::Read) {
    const size_t n = std::min(head.size, size_t{8});
    std::copy_n(head.bytes.begin(), n, bytes.begin());
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(n), bytes.begin() + 8, ' ');
  }
  return result;
}

DevicePasswordCheck CheckDevicePassword(const std::string& dataFolder, uint32_t serial,
                                        const Password8& password, FileHeadCache& passwordFiles) {
  const DevicePasswordCheck accepted{DevicePasswordCheck::Accepted, {}};
  const DevicePasswordCheck refused{DevicePasswordCheck::Refused, {}};
  const std::string folder = DeviceFolder(dataFolder, serial);
  if (folder.empty()) return refused;
  const std::string path = JoinPath(folder, kDevicePasswordFile);
  std::array<char, 9> stored{};
  const PasswordFile read = ReadPasswordFile(path, stored, passwordFiles);
  // A file that is there but cannot be read now (locked by a writer, no descriptors left, no
  // permission) refuses the device, rather than make it a first contact that would accept any
  // password and replace the stored one.
  if (read == PasswordFile::Unreadable) return refused;
  if (read == PasswordFile::Missing) {
    if (!DirectoryExists(dataFolder) && !ForceDirectories(dataFolder)) return refused;
    // Another connection of the same device may create the folder at the same moment.
    if (!DirectoryExists(folder) && !CreateDir(folder) && !DirectoryExists(folder)) return refused;
  }
  const auto matches = [&] { return std::memcmp(stored.data(), password.data(), 8) == 0; };
  if (stored[0] != '\0') return matches() ? accepted : refused;

  // First contact: keep the password the device presented.
  size_t length = password.size();
  while (length > 0 && static_cast<unsigned char>(password[length - 1]) <= 0x20) --length;
  const std::string_view content(password.data(), length);
  if (read == PasswordFile::Read) {
    // A file that starts with a zero byte: replaced when it can be; a read-only one stays and
    // the device is let in, as the file is there.
    if (ReplaceFileWhole(path, content).ok()) SetReadOnly(path, true);
    return accepted;
  }
  const OsError error = CreateFileWhole(path, content, true);
  if (error.ok()) {
    // The new file's name is durable in the device folder; the device folder's name is made
    // durable in the data folder too, or a power loss could take the folder and the stored
    // password away and make the next identification a first contact again. (A folder that
    // cannot be synced does not undo the stored password.)
    SyncFolder(dataFolder);
    return accepted;
  }
  if (error.IsFileExists()) {
    // Another connection of the device stored its password first: that one counts.
    if (ReadPasswordFile(path, stored, passwordFiles) != PasswordFile::Read || stored[0] == '\0')
      return refused;
    return matches() ? accepted : refused;
  }
  return DevicePasswordCheck{DevicePasswordCheck::NotStored, error};
}

}  // namespace orbitrace
