#include "service/SharedFolderCheck.h"

#include <chrono>
#include <cstdio>
#include <random>

#include "platform/FileSystem.h"

namespace orbitrace {

namespace {

// A name no other server on the same folder picks at the same moment.
std::string ScratchName() {
  std::random_device device;
  std::mt19937_64 random(
      device() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  char name[48];
  std::snprintf(name, sizeof name, ".lockcheck-%016llx", static_cast<unsigned long long>(random()));
  return name;
}

}  // namespace

LockCheckResult CheckSharingLocks(const std::string& folder) {
  if (folder.empty()) return {LockCheck::NoFolder, ""};
  const std::string path = JoinPath(folder, ScratchName());
  // Made without a lock first, so that a failure of the locked open below can only be the lock.
  {
    File make;
    if (!make.Open(path, Access::Write, Share::ReadWrite, Disposition::CreateNew)) {
      return {LockCheck::NotChecked, make.LastError().Text()};
    }
  }
  LockCheckResult out;
  {
    File holder;
    if (!holder.Open(path, Access::Write, Share::None, Disposition::OpenExisting)) {
      out = {LockCheck::NoLocks, "блокировку нельзя взять: " + holder.LastError().Text()};
    } else {
      File second;
      if (second.Open(path, Access::Read, Share::Read, Disposition::OpenExisting)) {
        out = {LockCheck::NoLocks, "блокировка не удерживает второе открытие"};
      } else if (!second.LastError().IsSharingConflict()) {
        out = {LockCheck::NoLocks,
               "второе открытие не удалось иначе: " + second.LastError().Text()};
      } else {
        out = {LockCheck::Works, ""};
      }
    }
  }
  DeleteFile(path);
  return out;
}

}  // namespace orbitrace
