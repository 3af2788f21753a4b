// Fetches one device's files of one kind into a local folder the way a dispatcher program
// does: a walk over the list answers to learn how much there is, then the file pieces from the
// position the last run reached, each written at its offset and the position saved after it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/DispAnswer.h"
#include "tools/DispRequest.h"
#include "tools/DispatcherClient.h"
#include "tools/DownloadState.h"

namespace orbitrace::tools {

enum class FileKind { Bin, StandBy, Route };

// "bin", "sbin", "route".
const char* KindName(FileKind kind);

struct DownloadJob {
  DeviceCredentials device;
  FileKind kind = FileKind::Bin;
  std::string dir;       // every file goes right inside this folder
  bool useState = true;  // start from the state file and keep it up to date
};

struct DownloadResult {
  bool ok = false;
  std::string error;
  uint64_t bytes = 0;              // file bytes received and written
  std::vector<std::string> files;  // names of the files written to, in order
  DownloadPosition position;       // where the download stands now
};

class DeviceDownload {
 public:
  // Called after every piece with the bytes written so far and the bytes the list announced
  // (never less than the first).
  using Progress = std::function<void(uint64_t done, uint64_t total)>;

  DeviceDownload(const DispatcherClient& client, DownloadJob job)
      : client_(client), job_(std::move(job)) {}
  void OnProgress(Progress progress) { progress_ = std::move(progress); }

  DownloadResult Run();

  // At most this many answers per walk over the list and per fetch: a server that keeps
  // announcing more never keeps the client busy for ever.
  static constexpr int kMaxAnswers = 100000;

 private:
  // One data request of `type` for `element`; false with `error` when the exchange or the
  // answer is bad.
  bool Ask(uint16_t type, const DataElement& element, DataAnswer& answer,
           std::vector<uint8_t>& bytes, std::string& error) const;
  // The local file extension of a descriptor for this job's kind; false when the server
  // served another kind.
  bool ExtensionFor(const FileDescriptor& d, std::string& extension, std::string& error) const;
  // Checks that a descriptor moves the download on; false with `error` otherwise.
  bool Advances(const DataElement& asked, const FileDescriptor& d, std::string& error) const;
  bool WritePiece(const std::string& name, uint32_t start, const uint8_t* bytes, size_t count,
                  std::string& error) const;

  const DispatcherClient& client_;
  DownloadJob job_;
  Progress progress_;
};

}  // namespace orbitrace::tools
