// A device registry whose answers a test, benchmark or fuzz target sets up before any
// connection runs. Header-only, so that a benchmark or fuzz target needs no test library.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/ConnContext.h"
#include "platform/FileSystem.h"
#include "registry/DispPasswords.h"
#include "wire/DeviceNames.h"

namespace orbitrace::test {

// The device password the fake registry accepts for a device without one of its own.
inline constexpr char kPassword[] = "secret12";

// Every lookup takes a lock, as the service's registry does, so that benchmarks pay for one.
// The password check creates the device folder like the real one when the registry has a data
// folder, and accepts `kPassword` unless told otherwise; with `filePasswords` it is the service's
// own check of the device folder's password.txt.
class FakeRegistry : public IDeviceRegistry {
 public:
  explicit FakeRegistry(std::string dataFolder = {}) : dataFolder_(std::move(dataFolder)) {}

  bool IsDeviceServed(uint32_t serial) const override {
    std::lock_guard<std::mutex> lock(mu_);
    return served.count(serial) != 0;
  }
  std::optional<std::array<char, 8>> FindDispPassword(uint32_t serial) const override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = dispPasswords.find(serial);
    if (it == dispPasswords.end()) return std::nullopt;
    return it->second;
  }
  DevicePasswordCheck CheckDevicePassword(uint32_t serial, const std::array<char, 8>& password,
                                          FileHeadCache& passwordFiles) override {
    ++passwordChecks;
    if (filePasswords) {
      return orbitrace::CheckDevicePassword(dataFolder_, serial, password, passwordFiles);
    }
    if (!dataFolder_.empty()) ForceDirectories(DeviceFolder(dataFolder_, serial));
    std::lock_guard<std::mutex> lock(mu_);
    if (notStored.count(serial) != 0)
      return {DevicePasswordCheck::NotStored, OsError::FromCode(ENOSPC)};
    const auto it = devicePasswords.find(serial);
    const std::string expected = it != devicePasswords.end() ? it->second : kPassword;
    if (std::string(password.data(), password.size()) != expected)
      return {DevicePasswordCheck::Refused, {}};
    return {DevicePasswordCheck::Accepted, {}};
  }
  uint32_t GetReplacement(uint32_t serial) const override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = replacements.find(serial);
    return it == replacements.end() ? serial : it->second;
  }

  std::set<uint32_t> served;
  // The dispatcher password list: eight bytes per serial, exactly as the list holds them.
  std::map<uint32_t, std::array<char, 8>> dispPasswords;
  // Device passwords other than `kPassword`.
  std::map<uint32_t, std::string> devicePasswords;
  // Serials whose first contact cannot store the password (disk full).
  std::set<uint32_t> notStored;
  std::map<uint32_t, uint32_t> replacements;
  // The service's own check of the device folder's password.txt instead of the answers above.
  bool filePasswords = false;
  std::atomic<int> passwordChecks{0};

 private:
  mutable std::mutex mu_;
  std::string dataFolder_;
};

}  // namespace orbitrace::test
