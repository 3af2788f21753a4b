/*
 * Serves the three kinds of complete dispatcher request. Each handler walks the elements with
 * ForEachElement, which rejects the whole request on a bad length or element, and lets the
 * per-device checks drop single elements. It then builds one answer with a length-and-type header
 * and sends it through the AnswerSender, counting the bytes in the metrics only when the send
 * succeeds. Data requests may also carry file contents: CutToAnswerLimit trims the kept records to
 * the answer limit before the buffer is sized, and ReadFilePieces fills in the contents after the
 * descriptor table. Exceptions are logged and give false.
 */
#include "dispatcher/DispHandlers.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "dispatcher/DevFileSearch.h"
#include "platform/FileSystem.h"
#include "wire/DeviceNames.h"
#include "wire/DispProtocol.h"
#include "wire/LastPosition.h"
#include "wire/WeekFiles.h"
#include "wire/WireFormat.h"

namespace orbitrace {

namespace {

// Compares in 64 bits: in 32 bits a huge count times the element size could wrap around to a
// product that equals a short length.
bool LengthMatches(uint32_t length, uint32_t count, uint32_t elementSize) {
  return static_cast<uint64_t>(length) ==
         static_cast<uint64_t>(elementSize) * count + kRequestHeaderSize;
}

// The element has the request type's size and names a possible serial number.
bool ElementWellFormed(const uint8_t* element, uint32_t elementSize) {
  // Bytes 0-3 of each element repeat its size and bytes 4-7 hold the serial; both must hold before
  // any other field of the element is read.
  return GetU32(element) == elementSize && ValidSerial(GetU32(element + 4));
}

// Takes apart the elements of a request of `length` bytes and type `type` in order: for each,
// a `Record` with the element's serial and password goes to `visit(element, record)`. False
// when the length does not fit the element count, or at the first element that is not well
// formed (the ones before it have been visited).
template <class Record, class Visit>
bool ForEachElement(const uint8_t* request, uint32_t length, uint16_t type, Visit&& visit) {
  // The element count sits at offset 6 of the header, the elements follow the header back to back,
  // each elementSize bytes long, and bytes 8-15 of each carry the password.
  const uint32_t count = GetU32(request + 6);
  const uint32_t elementSize = ElementSize(type);
  if (!LengthMatches(length, count, elementSize)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = request + kRequestHeaderSize + static_cast<size_t>(i) * elementSize;
    if (!ElementWellFormed(e, elementSize)) return false;
    // A fresh Record for each element, so a field one visit fills in never carries over to the
    // next element.
    Record r;
    r.serial = GetU32(e + 4);
    std::memcpy(r.password.data(), e + 8, r.password.size());
    visit(e, r);
  }
  return true;
}

// The bytes of a file piece still to send; an end offset at or before the start gives 0, a
// descriptor without contents.
uint32_t ByteCount(const DevFilesRequest& r) {
  return r.endOffset > r.startOffset ? r.endOffset - r.startOffset : 0;
}

void PutDescriptor(uint8_t* p, const DevFilesRequest& r) {
  PutU32(p, kDescriptorSize);
  PutU32(p + 4, r.serial);
  std::memcpy(p + 8, r.date.data(), r.date.size());
  PutU32(p + 14, r.startOffset);
  PutU32(p + 18, r.endOffset);
  PutU8(p + 22, r.more);
  PutU8(p + 23, r.standBy);
}

// Leaves out the records that would take a contents answer past the limit. A record left out
// marks the record kept before it (since the previous cut) as having more. A file piece larger
// than any answer can hold is shortened to the largest one and marked as having more, so that
// the client fetches such a file in several answers. Returns the answer length.
uint32_t CutToAnswerLimit(const DispEnv& env, std::vector<DevFilesRequest>& records) {
  // running counts the answer as built: the header, then a descriptor and the piece bytes for each
  // kept record. lastKept is the last record kept since the previous cut, SIZE_MAX for none, so a
  // run of records left out marks that one record only once.
  uint64_t running = kAnswerHeaderSize;
  size_t kept = 0;
  size_t lastKept = SIZE_MAX;
  bool shortened = false;
  for (size_t i = 0; i < records.size(); ++i) {
    DevFilesRequest& r = records[i];
    // Example: a piece from offset 1000 that is kMaxFilePiece + 50 bytes long now ends at 1000 +
    // kMaxFilePiece.
    if (ByteCount(r) > kMaxFilePiece) {
      r.endOffset = r.startOffset + kMaxFilePiece;
      r.more = 1;
      shortened = true;
    }
    const uint64_t need = kDescriptorSize + ByteCount(r);
    // A record that does not fit is dropped, but later, smaller records may still fit, so the loop
    // goes on instead of stopping.
    if (running + need > kMaxAnswerLength) {
      if (lastKept != SIZE_MAX) {
        records[lastKept].more = 1;
        lastKept = SIZE_MAX;
      }
      env.Logf(kLevelINF, "Ответ слишком большой. Прибор %d удален", static_cast<int>(r.serial));
      continue;
    }
    running += need;
    // Kept records are moved down in place; the vector is cut to the kept count after the loop.
    if (kept != i) records[kept] = r;
    lastKept = kept++;
  }
  if (shortened || kept < records.size()) env.context.metrics.CountDispAnswerCut();
  records.resize(kept);
  // The result is the descriptor table length plus all piece bytes, which is why DataRequest
  // writes the contents right after tableLength.
  return static_cast<uint32_t>(running);
}

// Reads every record's missing bytes into `out`, one file after the other; false as soon as a
// file does not open or gives fewer bytes than described.
bool ReadFilePieces(const DispEnv& env, const std::vector<DevFilesRequest>& records, uint8_t* out) {
  // Pieces go out in the same order as the descriptors, so each one lies where the byte counts of
  // the descriptors before it put it.
  for (const DevFilesRequest& r : records) {
    const uint32_t count = ByteCount(r);
    if (count == 0) continue;
    File f;
    // The file is opened again from the device folder and the record's file name; a file gone or
    // shortened since the check makes the whole contents fail.
    if (!f.Open(JoinPath(env.DeviceFolder(r.serial), r.FileName()), Access::Read, Share::Read,
                Disposition::OpenExisting))
      return false;
    if (!f.ReadAt(r.startOffset, out, count)) return false;
    f.Close();
    out += count;
    env.Logf(kLevelINF, "Прибор %d отправлено %d б.", static_cast<int>(r.serial),
             static_cast<int>(count));
  }
  return true;
}

}  // namespace

bool DataRequest(const DispEnv& env, const uint8_t* request, uint32_t length,
                 const AnswerSender& send) {
  try {
    env.Log(kLevelINF, "Тип запроса - запрос данных.");
    const uint16_t type = GetU16(request + 4);
    // Types up to kReqDataFiles ask for files with the bin extension, the others for route files;
    // the kind fixes the file name each record is checked against.
    const char* kind = type <= kReqDataFiles ? kBinExtension : kRouteExtension;

    std::vector<DevFilesRequest> records;
    const bool wellFormed = ForEachElement<DevFilesRequest>(
        request, length, type, [&](const uint8_t* e, DevFilesRequest& r) {
          std::memcpy(r.date.data(), e + 16, r.date.size());
          r.SetKind(kind);
          r.startOffset = GetU32(e + 22);
          // An element that fails the per-device check is left out of the answer without ending
          // the request.
          if (CheckDevFilesRequest(env, r, type)) {
            records.push_back(r);
            env.Logf(kLevelDVL, "Прибор %d запрос принят", static_cast<int>(r.serial));
          }
        });
    if (!wellFormed) return false;

    // Only the two file types carry contents; the others answer with the descriptor table alone,
    // whose length equals tableLength.
    bool withBytes = type == kReqDataFiles || type == kReqRouteFiles;
    uint16_t answerType = type;
    uint32_t answerLength =
        withBytes ? CutToAnswerLimit(env, records)
                  : static_cast<uint32_t>(kAnswerHeaderSize + kDescriptorSize * records.size());
    const uint32_t tableLength =
        static_cast<uint32_t>(kAnswerHeaderSize + kDescriptorSize * records.size());

    // nothrow so that a contents answer too large to allocate can fall back to the table; a table
    // that cannot be allocated raises bad_alloc, caught below.
    std::unique_ptr<uint8_t[]> answer(new (std::nothrow) uint8_t[answerLength]);
    if (!answer && withBytes) {
      // Without room for the contents the descriptors still go out.
      withBytes = false;
      // The answer is announced as type - 1 with the descriptors only; the same downgrade follows
      // a failed file read.
      answerType = static_cast<uint16_t>(type - 1);
      answerLength = tableLength;
      answer.reset(new uint8_t[answerLength]);
    } else if (!answer) {
      throw std::bad_alloc();
    }

    // Length and type are written last because a failed contents read may still change them.
    PutU32(answer.get() + 6, static_cast<uint32_t>(records.size()));
    for (size_t i = 0; i < records.size(); ++i)
      PutDescriptor(answer.get() + kAnswerHeaderSize + i * kDescriptorSize, records[i]);

    bool handled = true;
    // On a read failure the descriptors already written still go out, the bytes after the table
    // are left out, and the request counts as not handled.
    if (withBytes && !ReadFilePieces(env, records, answer.get() + tableLength)) {
      handled = false;
      answerType = static_cast<uint16_t>(type - 1);
      answerLength = tableLength;
    }
    PutU32(answer.get(), answerLength);
    PutU16(answer.get() + 4, answerType);
    // A failed send does not change the result; it only keeps the bytes out of the metrics.
    if (send(answer.get(), answerLength)) env.context.metrics.CountDispAnswer(answerLength);
    env.Logf(kLevelINF, "Отправлено %d б.", static_cast<int>(answerLength));
    return handled;
  } catch (const std::exception& e) {
    env.LogException("RecoveryRequest.", e.what());
    return false;
  }
}

bool GetLastPosition(const DispEnv& env, const uint8_t* request, uint32_t length,
                     const AnswerSender& send) {
  try {
    env.Log(kLevelINF, "Тип запроса - запрос последнего положения");
    std::vector<LastPositionRequest> kept;
    const bool wellFormed = ForEachElement<LastPositionRequest>(
        request, length, kReqLastPosition, [&](const uint8_t*, LastPositionRequest& r) {
          if (CheckLastPositionRequest(env, r)) kept.push_back(r);
        });
    if (!wellFormed) return false;

    // Sized for every kept element; an element whose record gives no position is skipped, so only
    // the first entries slots are sent and answerLength may be shorter than the buffer.
    std::vector<uint8_t> answer(kPositionAnswerHeaderSize + kPositionEntrySize * kept.size());
    uint32_t entries = 0;
    for (const LastPositionRequest& r : kept) {
      const std::optional<RecordedPosition> position = ReadPositionRecord(r.position.data());
      if (!position) continue;
      uint8_t* p = answer.data() + kPositionAnswerHeaderSize + entries * kPositionEntrySize;
      // Each entry holds its size, the serial, the two signed coordinates and the time taken from
      // the record.
      PutU32(p, kPositionEntrySize);
      PutU32(p + 4, r.serial);
      PutI32(p + 8, position->first);
      PutI32(p + 12, position->second);
      PutU32(p + 16, position->time);
      ++entries;
    }
    const uint32_t answerLength = kPositionAnswerHeaderSize + kPositionEntrySize * entries;
    PutU32(answer.data(), answerLength);
    // In this answer offset 4 carries a 16-bit entry count where other answers carry the type, and
    // offset 6 is zero.
    PutU16(answer.data() + 4, static_cast<uint16_t>(entries));
    PutU16(answer.data() + 6, 0);
    if (send(answer.data(), answerLength)) env.context.metrics.CountDispAnswer(answerLength);
    // True even when the send failed.
    return true;
  } catch (const std::exception& e) {
    env.LogException("GetLastPosition.", e.what());
    return false;
  }
}

std::string RouteFileName(uint32_t serial, const Date& monday) {
  return DeviceFileName(serial, monday, kRouteExtension);
}

bool ProcessSetRouteRequest(const DispEnv& env, const SetRouteRequest& record) {
  try {
    const std::string folder = env.DeviceFolder(record.serial);
    if (folder.empty()) return false;
    // A failed CreateDir is still accepted when the folder exists afterwards, as when another
    // connection created it at the same moment.
    if (!DirectoryExists(folder) && !CreateDir(folder) && !DirectoryExists(folder)) return false;

    const int64_t nowMillis = env.context.clock.UnixMillis();
    // The file is named after the Monday of the current local week, so all records of one week go
    // to one file.
    const Date monday = MondayOf(ToLocal(nowMillis));
    const std::string path = JoinPath(folder, RouteFileName(record.serial, monday));
    // A read-only flag would make the read-write open fail, so it is cleared first.
    if (FileExists(path) && IsReadOnly(path)) SetReadOnly(path, false);

    File f;
    // OpenAlways creates the file on the week's first record and otherwise keeps its contents; the
    // seek to the end makes the write an append.
    if (!f.Open(path, Access::ReadWrite, Share::Read, Disposition::OpenAlways)) return false;
    int64_t unixSeconds = nowMillis / 1000;
    // Floors the division for times before 1970: -1500 ms gives -1 by truncation, then -2 here.
    if (nowMillis % 1000 < 0) --unixSeconds;
    uint8_t rec[kRouteRecordSize];
    StoreRouteRecord(rec, static_cast<uint32_t>(SecondsSince2000(unixSeconds)), record.route);
    if (f.SeekEnd() < 0) return false;
    return f.Write(rec, sizeof rec);
  } catch (const std::exception& e) {
    env.LogException("ProcessSetRouteRequest.", e.what());
    return false;
  }
}

bool RouteRecord(const DispEnv& env, const uint8_t* request, uint32_t length,
                 const AnswerSender& send) {
  try {
    env.Log(kLevelINF, "Тип запроса - постановка на маршрут");
    std::vector<uint32_t> stored;
    const bool wellFormed = ForEachElement<SetRouteRequest>(
        request, length, kReqSetRoute, [&](const uint8_t* e, SetRouteRequest& r) {
          // The route number sits at offset 16 of each element.
          r.route = GetU32(e + 16);
          // A serial is answered only when its check passed and its record was written; the answer
          // lists only these serials.
          if (CheckSetRouteRequest(env, r) && ProcessSetRouteRequest(env, r))
            stored.push_back(r.serial);
        });
    if (!wellFormed) return false;

    const uint32_t answerLength =
        static_cast<uint32_t>(kAnswerHeaderSize + kRouteEntrySize * stored.size());
    std::vector<uint8_t> answer(answerLength);
    PutU32(answer.data(), answerLength);
    PutU16(answer.data() + 4, kReqSetRoute);
    PutU32(answer.data() + 6, static_cast<uint32_t>(stored.size()));
    for (size_t i = 0; i < stored.size(); ++i) {
      uint8_t* p = answer.data() + kAnswerHeaderSize + i * kRouteEntrySize;
      PutU32(p, kRouteEntrySize);
      PutU32(p + 4, stored[i]);
    }
    // Unlike the other two handlers, a failed send makes the result false.
    if (!send(answer.data(), answerLength)) return false;
    env.context.metrics.CountDispAnswer(answerLength);
    return true;
  } catch (const std::exception& e) {
    env.LogException("RouteRecord.", e.what());
    return false;
  }
}

}  // namespace orbitrace
