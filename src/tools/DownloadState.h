// Where a download of one device's files stands, kept in a small state file in the download
// folder so that the next run fetches only what is new; and the names of the files a download
// may write there.
#pragma once

#include <cstdint>
#include <string>

namespace orbitrace::tools {

// The file a download works on and the bytes of it that are in the download folder.
struct DownloadPosition {
  std::string date = "??????";  // DDMMYY, or "??????" before the first file
  uint32_t offset = 0;
  std::string extension;  // "bin", "sbin" or "route"; empty before the first file

  bool operator==(const DownloadPosition&) const = default;
};

class DownloadState {
 public:
  // The state of device `serial`'s files of `kind` in folder `dir`.
  DownloadState(std::string dir, uint32_t serial, std::string kind);

  const std::string& Path() const { return path_; }
  // Reads the state file. A missing file is the start (true, `position` untouched); a file
  // that cannot be read or does not hold a position is an error (false, `error` says why).
  bool Load(DownloadPosition& position, std::string& error) const;
  // Replaces the state file whole, so that a crash leaves the old or the new state.
  bool Save(const DownloadPosition& position, std::string& error) const;

  // Text form of a position, and back (false for anything else).
  static std::string Format(const DownloadPosition& position);
  static bool Parse(const std::string& text, DownloadPosition& position);

 private:
  std::string path_;
};

// The local name of a device file: "%07u-YYMMDD.ext" from the serial number, a DDMMYY date of a
// real day and one of the kinds "bin", "sbin", "route". Empty when any of them is not that:
// a download writes nothing else.
std::string LocalFileName(uint32_t serial, const std::string& ddmmyy, const std::string& extension);

// A plain file name: 1 to 64 characters out of letters, digits, '-', '_' and '.', not starting
// with '.', without "..": it can only name a file right inside the folder it is joined to.
bool IsPlainFileName(const std::string& name);

}  // namespace orbitrace::tools
