// Storing what WiFi devices upload: data records in weekly files with repeated records removed,
// configuration blocks, and files the device names itself (the week files' layout is in
// wire/WeekFiles.h). Each handler sends its own acknowledgement, or nothing when the data was not
// stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/ConnContext.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/FileWatch.h"
#include "wifi/WiFiProtocol.h"

namespace orbitrace {

// How many leading bytes of an upload the file already ends with. `tail` holds the file's last
// `n` bytes, where n is the smaller of the file size and the block length; the candidates are
// n, n - R, n - 2R, ... (n always, the others while at least R), the first match wins.
size_t RepeatOverlap(const unsigned char* tail, size_t n, const unsigned char* block,
                     size_t recordSize);

// A name a device asked for, in the form both systems store it under: Windows drops the dots
// and spaces that end a name when it opens a file, so they are dropped here too, and a server on
// either system writes the same file of a shared data folder. Empty when the name is unsafe on
// either system: empty once trimmed, "." or "..", a byte below 0x20, 0x7F or a non-ASCII byte,
// a path separator or another character Windows forbids in names (<>:"|?*; a colon would also
// name a drive or an alternate data stream), or a reserved device name (CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM0 to COM9, LPT0 to LPT9, in any letter case, also with an extension or
// spaces after it).
std::string PortableFileName(std::string_view name);

// The file name a command-65 upload asks for, from the first 10 bytes of its data block:
// "%07u-" of `serial`, the name characters c4 c5 c2 c3 c0 c1, then "." and the extension: the
// 4 extension bytes up to the first zero byte (the bytes after it are ignored), all of it made
// portable by PortableFileName (so an extension of dots and spaces leaves no dot behind). An
// empty extension gives a name without a dot. Empty when PortableFileName refuses the name,
// which also covers a zero byte among the name characters.
std::string NamedFileName(uint32_t serial, const unsigned char* block);

// A week file a connection keeps open, not held, between its uploads (ConnContext::keptFiles):
// the file, the watch that reports its rename or deletion, and its place among the kept files.
// All three or none.
struct KeptFile {
  File file;
  std::shared_ptr<const FileWatcher::Watch> watch;
  KeptFiles::Slot slot;

  void Close() {
    file.Close();
    watch.reset();
    slot = KeptFiles::Slot();
  }
};

// What one connection remembers of the record file it appended to last: which file, its size
// after the append and its last bytes. Week files only ever grow by appends (or lose a torn
// record), so while the same file still has exactly that size its last bytes are these, and the
// repeat check of the next upload needs no read of the file when they are enough for it.
// Where the service lets connections keep files, the file also stays open, not held, until the
// connection falls silent: the next upload to it holds it again instead of opening it by its
// name.
struct LastAppend {
  static constexpr size_t kTailKept = 4096;
  std::string path;
  FileId id;
  int64_t end = -1;  // -1: nothing remembered
  std::string tail;  // the file's last bytes, as many as were known, at most kTailKept
  KeptFile kept;

  void Forget() {
    end = -1;
    tail.clear();
  }
};

// Commands 1, 2, 4, 5 and 6 from an accepted device: stores the block in the week's file of the
// target device and acknowledges it, or stores and acknowledges nothing when it cannot be stored
// whole. A record file that ends in part of a record loses that part first. A file that fails
// to open (other than because another holder excludes this one), to be read back or to be
// written is logged with the system's reason, at most once a minute per device. With SyncWrites
// the acknowledgement waits until the bytes are on the disk, and a sync that fails counts as a
// failed write (for ReceiveNamedFile too). Every upload that its file keeps from being stored is
// counted in the metrics by the step that failed (WriteFailure; for ReceiveNamedFile too).
// `last` is the connection's memory of its last append, used and updated here.
void ReceiveFile(const WiFiEnv& env, const WiFiRequest& request, const unsigned char* data,
                 uint32_t length, LastAppend& last);
// Command 65 from an accepted device: appends the content to the named file and answers
// "DATA_ACCEPT" or "DATA_REJECT"; a failed file is logged as for ReceiveFile.
void ReceiveNamedFile(const WiFiEnv& env, const WiFiRequest& request, const unsigned char* data,
                      uint32_t length);

}  // namespace orbitrace
