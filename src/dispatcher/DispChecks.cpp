#include "dispatcher/DispChecks.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/FileHeadCache.h"
#include "platform/FileSystem.h"
#include "registry/DispPasswords.h"

namespace orbitrace {

namespace {

// Counts an element left out of the answer, by the check that refused it.
void Refused(const DispEnv& env, DispRefusal why) {
  env.context.metrics.CountDispRefusal(why);
}
// Refusals that answer false.
bool NoFolder(const DispEnv& env) {
  Refused(env, DispRefusal::NoFolder);
  return false;
}
bool NoPosition(const DispEnv& env) {
  Refused(env, DispRefusal::NoPosition);
  return false;
}

bool ServedOrLog(const DispEnv& env, uint32_t serial) {
  if (env.context.registry.IsDeviceServed(serial)) return true;
  Refused(env, DispRefusal::NotServed);
  env.Logf(kLevelERR, "Прибор %d не обслуживается", static_cast<int>(serial));
  return false;
}

// The device folder of `serial` when it exists, else "".
std::string ExistingDeviceFolder(const DispEnv& env, uint32_t serial) {
  std::string folder = env.DeviceFolder(serial);
  if (folder.empty() || !DirectoryExists(folder)) return std::string();
  return folder;
}

// The password test itself, unguarded: Undecided when no password is known to compare with.
CheckResult ComparePassword(const DispEnv& env, const std::string& folder, uint32_t serial,
                            const std::array<char, 8>& password, MissingPassword missing) {
  if (const auto listed = env.context.registry.FindDispPassword(serial)) {
    if (*listed == password) return CheckResult::Match;
    Refused(env, DispRefusal::BadPassword);
    // A device without a folder is refused without a line (the last-position check comes here
    // without having looked at the folder).
    if (!DirectoryExists(folder)) return CheckResult::Mismatch;
    env.Logf(kLevelERR, "Прибор %d неверный пароль (FLD)", static_cast<int>(serial));
    return CheckResult::Mismatch;
  }
  std::array<char, 8> stored{};  // eight zero bytes until the file is read
  std::array<char, 9> bytes{};
  switch (
      ReadPasswordFile(JoinPath(folder, kDevicePasswordFile), bytes, env.context.passwordFiles)) {
    case PasswordFile::Read:
      std::copy_n(bytes.begin(), stored.size(), stored.begin());
      break;
    case PasswordFile::Unreadable:
      // The file is there but cannot be read now (locked by a writer, no descriptors left): no
      // password is known, and the element is refused rather than compared with zero bytes.
      // The data request, which compares a missing file's zero bytes, logs it as the mismatch
      // it would otherwise be; the others refuse without a line, as for a missing file.
      Refused(env, DispRefusal::BadPassword);
      if (missing == MissingPassword::CompareWithZeros) {
        env.Logf(kLevelERR, "Прибор %d неверный пароль (DEV)", static_cast<int>(serial));
      }
      return CheckResult::Undecided;
    case PasswordFile::Missing:
      if (missing == MissingPassword::Refuse) {
        Refused(env, DispRefusal::BadPassword);
        return CheckResult::Undecided;
      }
      break;
  }
  if (stored == password) return CheckResult::Match;
  Refused(env, DispRefusal::BadPassword);
  env.Logf(kLevelERR, "Прибор %d неверный пароль (DEV)", static_cast<int>(serial));
  return CheckResult::Mismatch;
}

}  // namespace

bool PasswordMatches(const DispEnv& env, const std::string& folder, uint32_t serial,
                     const std::array<char, 8>& password, MissingPassword missing) {
  const GuardedConnection::Outcome outcome = GuardedConnection::Run(
      env.guard, serial, password,
      [&] { return ComparePassword(env, folder, serial, password, missing); });
  // Refused: not compared at all, its source or its device is under a penalty.
  if (outcome == GuardedConnection::Outcome::Refused) Refused(env, DispRefusal::Penalty);
  return outcome == GuardedConnection::Outcome::Passed;
}

bool CheckDevFilesRequest(const DispEnv& env, DevFilesRequest& record, uint16_t type) {
  try {
    const std::string folder = ExistingDeviceFolder(env, record.serial);
    if (folder.empty()) return NoFolder(env);
    if (!PasswordMatches(env, folder, record.serial, record.password,
                         MissingPassword::CompareWithZeros))
      return false;
    if (!FindDevFile(env, folder, record, type)) {
      // A client that already holds everything is answered without the element, not refused.
      if (!record.nothingNew) Refused(env, DispRefusal::NoFiles);
      env.Logf(kLevelINF, "Прибор %d файлов не найдено", static_cast<int>(record.serial));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    Refused(env, DispRefusal::Failed);
    env.LogException("CheckDevFilesRequest.", e.what());
    return false;
  }
}

bool CheckLastPositionRequest(const DispEnv& env, LastPositionRequest& record) {
  try {
    if (!ServedOrLog(env, record.serial)) return false;
    // No look at the folder here: without it password.txt is missing (refused without a line),
    // a listed password's mismatch is checked against it, and lastposition.bin does not open.
    const std::string folder = env.DeviceFolder(record.serial);
    if (folder.empty()) return NoFolder(env);
    if (!PasswordMatches(env, folder, record.serial, record.password, MissingPassword::Refuse))
      return false;
    FileHead head;
    if (env.context.positionFiles.Read(JoinPath(folder, kLastPositionFile), head) !=
            FileHeadResult::Read ||
        head.size < record.position.size())
      return NoPosition(env);
    std::memcpy(record.position.data(), head.bytes.data(), record.position.size());
    return HoldsPosition(record.position.data()) || NoPosition(env);
  } catch (const std::exception& e) {
    Refused(env, DispRefusal::Failed);
    env.LogException("CheckLastPositionRequest.", e.what());
    return false;
  }
}

bool CheckSetRouteRequest(const DispEnv& env, const SetRouteRequest& record) {
  try {
    if (!ServedOrLog(env, record.serial)) return false;
    const std::string folder = ExistingDeviceFolder(env, record.serial);
    if (folder.empty()) return NoFolder(env);
    return PasswordMatches(env, folder, record.serial, record.password, MissingPassword::Refuse);
  } catch (const std::exception& e) {
    Refused(env, DispRefusal::Failed);
    env.LogException("CheckSetRouteRequest.", e.what());
    return false;
  }
}

}  // namespace orbitrace
