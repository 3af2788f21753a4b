// Device passwords: the dispatcher password list built from the psw files of the Passwords
// tree (written out as DispPasswords.txt), and the password.txt file of a device folder that
// the device's first WiFi upload creates.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ConnContext.h"
#include "core/FileHeadCache.h"
#include "core/Metrics.h"
#include "core/Settings.h"
#include "logging/Journal.h"
#include "registry/RegistryFiles.h"
#include "registry/SerialList.h"
#include "wire/DeviceNames.h"

namespace orbitrace {

// Passwords are compared as exactly eight bytes, shorter ones padded with spaces.
using Password8 = std::array<char, 8>;

// One dispatcher password (also called TDispPassEntry).
struct DispPasswordEntry {
  uint32_t Serial = 0;
  // Eight space-padded bytes and a zero byte; all zero for an empty password.
  std::array<char, 9> Password{};
};

using DispPasswordListBuilder = SerialListBuilder<DispPasswordEntry>;

// The serial a password file name gives: the lower-case name must start with five to seven
// digits, any one character and "psw" ("12345.psw", "12345.psw.bak"). 0 when it does not match
// or the digits give 0.
uint32_t PasswordFileSerial(std::string_view fileName);

// Reads the psw files of `passwordsDir` + `subfolder` and five levels of subfolders into
// `list`: a file of 1 to 8 bytes whose serial is not listed yet gives an entry; the first file
// found for a serial wins.
void ScanPasswordsFolder(const std::string& passwordsDir, const std::string& subfolder,
                         DispPasswordListBuilder& list);

class DispPasswordList {
 public:
  // `requestRetry` asks for the rebuild again one timer interval later. A rebuild that fails is
  // journalled and keeps the old list. A rebuild put in place is counted in `metrics` when given,
  // and so is one that put nothing in place (cancelled or failed).
  DispPasswordList(const Settings& settings, const MutexSlot& listMutex, Journal& journal,
                   std::function<void()> requestRetry, Metrics* metrics = nullptr);

  // Rebuilds the list from the Passwords tree and writes DispPasswords.txt (main thread). False
  // when no new list was put in place (the list stayed locked, or the rebuild failed).
  bool UpdateDispPasswords();
  // Whether UpdateDispPasswords() is running (main thread).
  bool Busy() const { return busy_; }
  // A copy of the entry for `serial`; none when it has none or the list cannot be had within
  // 5000 ms. Any thread.
  std::optional<DispPasswordEntry> FindDispPassword(uint32_t serial) const;
  void Clear();
  std::vector<DispPasswordEntry> Snapshot() const;

 private:
  void WriteListFile(const std::vector<DispPasswordEntry>& entries) const;

  const Settings& settings_;
  Journal& journal_;
  bool busy_ = false;
  std::function<void()> requestRetry_;
  Metrics* metrics_;
  SortedSerialList<DispPasswordEntry> list_;
};

using PasswordFile = FileHeadResult;
// Reads the first eight bytes of a device folder's password.txt at `path` into `bytes` (spaces
// for the bytes the file does not have, a zero ninth byte), with read sharing only. Missing when
// the file does not exist, Unreadable when it exists but cannot be opened now. The file is read
// through `files`, which remembers its bytes with its version, so that reading an unchanged file
// again costs one look at its metadata.
PasswordFile ReadPasswordFile(const std::string& path, std::array<char, 9>& bytes,
                              FileHeadCache& files);

// Checks the eight password bytes a WiFi device sent against its password.txt (any thread).
// Creates the data folder and the device folder when missing (Refused when that fails). On
// first contact (no file) the password, without its trailing bytes 0x00 to 0x20, is stored in a
// new read-only password.txt, which appears whole or not at all, and accepted; when it cannot
// be stored nothing is left behind and the answer is NotStored, so the next identification is a
// first contact again. When another connection of the device stored its password first, the
// password is checked against that one. A file starting with a zero byte holds no password: it
// is replaced with the one presented (accepted even when that fails, as the file is there).
// password.txt is read through `passwordFiles`.
DevicePasswordCheck CheckDevicePassword(const std::string& dataFolder, uint32_t serial,
                                        const Password8& password, FileHeadCache& passwordFiles);

}  // namespace orbitrace
