/*
 * Fetches one device's files of one kind from a server in two passes over the same protocol. First
 * it walks the list answers from the saved position to total the bytes still to fetch. Then it
 * walks the contents answers from that position again, writes each piece into its local file and
 * saves the position after each one. Ask does one request and parses its answer. ExtensionFor and
 * Advances refuse descriptors that don't fit the job's kind or that would not move the walk
 * forward. This keeps each loop from repeating an identical request.
 */
#include "tools/DeviceDownload.h"

#include <algorithm>
#include <string_view>

#include "platform/FileSystem.h"
#include "tools/DispAnswer.h"
#include "wire/DispProtocol.h"
#include "wire/WeekFiles.h"

namespace orbitrace::tools {

// Names the state file's kind. A value outside the enum gets the empty string.
const char* KindName(FileKind kind) {
  switch (kind) {
    case FileKind::Bin:
      return kBinExtension;
    case FileKind::StandBy:
      return kSbinExtension;
    case FileKind::Route:
      return kRouteExtension;
  }
  return "";
}

// Asks for one element at a time. `bytes` keeps the raw answer, because the caller reads file
// bytes from it at a descriptor's bytesAt.
bool DeviceDownload::Ask(uint16_t type, const DataElement& element, DataAnswer& answer,
                         std::vector<uint8_t>& bytes, std::string& error) const {
  const std::vector<DataElement> asked{element};
  if (!client_.Exchange(BuildDataRequest(type, asked), MinAnswerLength(type),
                        MaxAnswerLength(type, asked.size()), bytes, error))
    return false;
  if (!ParseDataAnswer(bytes.data(), bytes.size(), type, asked, answer, error)) {
    error = "bad answer from " + client_.server().Text() + ": " + error;
    return false;
  }
  return true;
}

bool DeviceDownload::ExtensionFor(const FileDescriptor& d, std::string& extension,
                                  std::string& error) const {
  // A Bin job takes either extension and follows the descriptor's flag. A StandBy job needs
  // stand-by descriptors, and a Route job must never get one.
  switch (job_.kind) {
    case FileKind::Bin:
      extension = d.standBy ? kSbinExtension : kBinExtension;
      return true;
    case FileKind::StandBy:
      if (!d.standBy) {
        error = "device " + std::to_string(d.serial) +
                " has bin files: the server serves sbin files only to a device without them";
        return false;
      }
      extension = kSbinExtension;
      return true;
    case FileKind::Route:
      if (d.standBy) {
        error = "bad answer from " + client_.server().Text() + ": a route file marked stand-by";
        return false;
      }
      extension = kRouteExtension;
      return true;
  }
  return false;
}

bool DeviceDownload::Advances(const DataElement& asked, const FileDescriptor& d,
                              std::string& error) const {
  // An end below the start means the server's file is now shorter than what was already fetched
  // here.
  if (d.end < d.start) {
    error = "the server's file " + FileNameDate(d.date) + " of device " + std::to_string(d.serial) +
            " has " + std::to_string(d.end) + " bytes, fewer than the " + std::to_string(d.start) +
            " held here (remove the state file to fetch it again)";
    return false;
  }
  // The same date with end equal to start would make the next request identical to this one, so
  // the walk would never move on.
  if (d.date == asked.date && d.end == d.start) {
    error = "bad answer from " + client_.server().Text() + ": a descriptor that brings nothing new";
    return false;
  }
  return true;
}

bool DeviceDownload::WritePiece(const std::string& name, uint32_t start, const uint8_t* bytes,
                                size_t count, std::string& error) const {
  const std::string path = JoinPath(job_.dir, name);
  const std::string_view piece(reinterpret_cast<const char*>(bytes), count);
  // Start 0 means the whole file arrives in this piece, so it replaces any local file of that
  // name.
  if (start == 0) {
    // A file from its beginning takes its name only once it is complete on disk.
    const OsError e = ReplaceFileWhole(path, piece);
    if (!e.ok()) error = "cannot write " + path + ": " + e.Text();
    return e.ok();
  }
  File f;
  if (!f.Open(path, Access::ReadWrite, Share::Read, Disposition::OpenExisting)) {
    error = "cannot open " + path + ": " + f.LastError().Text();
    return false;
  }
  // A file shorter than the start would leave a hole between its end and the new piece.
  const int64_t size = f.Size();
  if (size < start) {
    error = path + " holds " + std::to_string(size) + " bytes, fewer than the " +
            std::to_string(start) + " the download had written";
    return false;
  }
  // Bytes past the saved position are from a run that ended before saving it: they are
  // written again.
  if ((size > start && !f.Truncate(start)) || !f.WriteAt(start, piece.data(), piece.size())) {
    error = "cannot write " + path + ": " + f.LastError().Text();
    return false;
  }
  return true;
}

DownloadResult DeviceDownload::Run() {
  DownloadResult result;
  if (!ForceDirectories(job_.dir)) {
    result.error = "cannot create the folder " + job_.dir;
    return result;
  }
  const DownloadState state(job_.dir, job_.device.serial, KindName(job_.kind));
  DownloadPosition& pos = result.position;
  // Without useState, the position keeps DownloadPosition's defaults and nothing is loaded or
  // saved.
  if (job_.useState && !state.Load(pos, result.error)) return result;

  // The local file of the saved position may have lost bytes since: ask again from what it
  // really holds.
  if (!pos.extension.empty()) {
    File f;
    const std::string name = LocalFileName(job_.device.serial, pos.date, pos.extension);
    // A file that cannot be opened counts as empty. A saved offset of 5000 against a file holding
    // 3000 bytes asks again from 3000.
    const int64_t size =
        f.Open(JoinPath(job_.dir, name), Access::Read, Share::ReadWrite, Disposition::OpenExisting)
            ? f.Size()
            : 0;
    if (size >= 0 && size < pos.offset) pos.offset = static_cast<uint32_t>(size);
  }

  const uint16_t listType = job_.kind == FileKind::Route ? kReqRouteList : kReqDataList;
  // The contents request is numbered one past its list request.
  const uint16_t contentsType = static_cast<uint16_t>(listType + 1);
  DataAnswer answer;
  std::vector<uint8_t> bytes;
  std::string extension;

  // The list: how many bytes there are to fetch.
  uint64_t total = 0;
  // The list starts at the saved position, so the total counts only what is still to fetch.
  DataElement element{job_.device, pos.date, pos.offset};
  for (int i = 0;; ++i) {
    // kMaxAnswers caps both walks against a server that keeps announcing more.
    if (i == kMaxAnswers) {
      result.error =
          "the server's list of files did not end after " + std::to_string(i) + " answers";
      return result;
    }
    if (!Ask(listType, element, answer, bytes, result.error)) return result;
    // No descriptor means there is nothing more to list.
    if (answer.descriptors.empty()) break;
    const FileDescriptor& d = answer.descriptors[0];
    if (!ExtensionFor(d, extension, result.error) || !Advances(element, d, result.error))
      return result;
    total += d.ByteCount();
    if (!d.more) break;
    // The next request continues where this descriptor ended, possibly in a later file.
    element.date = d.date;
    element.start = d.end;
  }

  // The pieces, from the saved position on.
  element = DataElement{job_.device, pos.date, pos.offset};
  for (int i = 0;; ++i) {
    if (i == kMaxAnswers) {
      result.error = "the server kept announcing more after " + std::to_string(i) + " answers";
      return result;
    }
    if (!Ask(contentsType, element, answer, bytes, result.error)) return result;
    // Checked before the empty case, so an answer without bytes fails even when it carries no
    // descriptor.
    if (!answer.withBytes) {
      result.error = "the server answered without the file bytes (it could not read a file)";
      return result;
    }
    if (answer.descriptors.empty()) break;
    const FileDescriptor& d = answer.descriptors[0];
    if (!ExtensionFor(d, extension, result.error) || !Advances(element, d, result.error))
      return result;
    const std::string name = LocalFileName(d.serial, d.date, extension);
    if (name.empty()) {
      result.error = "bad answer from " + client_.server().Text() + ": no file name for it";
      return result;
    }
    if (!WritePiece(name, d.start, bytes.data() + d.bytesAt, d.ByteCount(), result.error))
      return result;
    result.bytes += d.ByteCount();
    // Pieces of one file can come in several answers, and each name is listed once.
    if (std::find(result.files.begin(), result.files.end(), name) == result.files.end())
      result.files.push_back(name);
    // The position is saved only after its piece is written. A run stopped between the two leaves
    // bytes past the saved position, and WritePiece cuts those off on the next run.
    pos = DownloadPosition{d.date, d.end, extension};
    if (job_.useState && !state.Save(pos, result.error)) return result;
    // The server's files can grow between the two walks. The maximum keeps the done count from
    // passing the whole.
    if (progress_) progress_(result.bytes, std::max(total, result.bytes));
    if (!d.more) break;
    element.date = d.date;
    element.start = d.end;
  }
  result.ok = true;
  return result;
}

}  // namespace orbitrace::tools
