/*
 * Picks the device file that answers one data-request element. The folder's names matching the
 * serial and kind are listed, falling back to stand-by files for types 1 and 2, and only names
 * holding a real date are kept. Two candidates are then chosen: the earliest file on or after the
 * requested day and the earliest strictly after it. The record's date, offsets, file name and
 * `more` flag are rewritten to describe the chosen file.
 */
#include "dispatcher/DevFileSearch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "platform/DirSearch.h"
#include "platform/FileSystem.h"
#include "wire/WeekFiles.h"

namespace orbitrace {

namespace {

// Dates become integer day counts so they compare and order directly.
int64_t DayNumber(const Date& d) {
  return DaysSinceOleEpoch(d);
}

struct Candidate {
  const FoundFile* file = nullptr;
  int64_t day = 0;
};

// Keeps the earlier of two candidates; on the same day the smaller name, so that the choice
// never depends on the order the folder lists its entries in.
void KeepEarliest(Candidate& best, const FoundFile& file, int64_t day) {
  if (best.file == nullptr || day < best.day || (day == best.day && file.name < best.file->name))
    best = Candidate{&file, day};
}

void SetFileName(DevFilesRequest& record, const std::string& name) {
  record.fileName.fill('\0');
  // Longer names are cut to 23 bytes; the last byte stays zero so FileName() always ends.
  std::memcpy(record.fileName.data(), name.data(),
              std::min(name.size(), record.fileName.size() - 1));
}

}  // namespace

void DevFilesRequest::SetKind(std::string_view k) {
  kind.fill('\0');
  std::memcpy(kind.data(), k.data(), std::min(k.size(), kind.size() - 1));
}

std::optional<Date> ParseRequestDate(const std::array<char, 6>& date) {
  // Any date at all: the caller treats none as earlier than every file.
  if (std::string_view(date.data(), date.size()) == "??????") return std::nullopt;
  char text[7] = {};
  std::memcpy(text, date.data(), date.size());
  unsigned day = 0, month = 0, year = 0;
  // "050324" reads as day 5, month 3, year 24, giving 2024-03-05.
  if (std::sscanf(text, "%2u%2u%2u", &day, &month, &year) != 3) return std::nullopt;
  if (day > 31 || month > 12 || year > 99) return std::nullopt;
  const int y = 2000 + static_cast<int>(year);
  if (!IsValidDate(y, static_cast<int>(month), static_cast<int>(day))) return std::nullopt;
  return Date{y, static_cast<int>(month), static_cast<int>(day)};
}

std::optional<Date> ConvertOnlineFileText(const std::string& name, std::string_view kind) {
  unsigned serial = 0, year = 0, month = 0, day = 0;
  char ext[6] = {};
  // "0012345-240305.bin" reads as serial 12345, year 24, month 3, day 5, extension "bin"; %5s
  // keeps the extension within ext.
  if (std::sscanf(name.c_str(), "%7u-%2u%2u%2u.%5s", &serial, &year, &month, &day, ext) != 5)
    return std::nullopt;
  if (!EqualsNoCase(ext, kind)) return std::nullopt;
  if (day > 31 || month > 12 || year > 99) return std::nullopt;
  const int y = 2000 + static_cast<int>(year);
  if (!IsValidDate(y, static_cast<int>(month), static_cast<int>(day))) return std::nullopt;
  return Date{y, static_cast<int>(month), static_cast<int>(day)};
}

bool MatchesDevFilePattern(std::string_view name, uint32_t serial, std::string_view kind) {
  // "SSSSSSS-" + six characters + "." + kind
  if (name.size() != 15 + kind.size()) return false;
  char prefix[16];
  // Serial 12345 gives "0012345-", compared with the first eight characters of the name.
  std::snprintf(prefix, sizeof prefix, "%07u-", serial);
  if (name.substr(0, 8) != prefix) return false;
  return name[14] == '.' && EqualsNoCase(name.substr(15), kind);
}

bool FindDevFile(const DispEnv& env, const std::string& folder, DevFilesRequest& record,
                 uint16_t type) {
  try {
    const std::optional<Date> requested = ParseRequestDate(record.date);
    const uint32_t serial = record.serial;
    auto search = [&](std::string_view kind) {
      return FindFiles(
          folder, [&](std::string_view name) { return MatchesDevFilePattern(name, serial, kind); });
    };
    std::vector<FoundFile> entries = search(record.Kind());
    // Stand-by files serve data requests only when the device has no data file at all.
    if (entries.empty() && (type == 1 || type == 2)) {
      entries = search(kSbinExtension);
      if (!entries.empty()) {
        // Kind() now reads "sbin", so the date filter below accepts the stand-by names.
        record.standBy = 1;
        record.SetKind(kSbinExtension);
      }
    }

    struct Dated {
      const FoundFile* file;
      Date date;
      int64_t day;
    };
    std::vector<Dated> qualifying;
    qualifying.reserve(entries.size());
    // A name matching the pattern but holding no real date is left out of every choice.
    for (const FoundFile& f : entries) {
      if (const std::optional<Date> d = ConvertOnlineFileText(f.name, record.Kind()))
        qualifying.push_back(Dated{&f, *d, DayNumber(*d)});
    }

    const bool anyDate = !requested.has_value();
    const int64_t requestedDay = anyDate ? 0 : DayNumber(*requested);
    Candidate first;  // earliest on or after the requested date
    Candidate next;   // earliest after it
    Date nextDate;
    for (const Dated& q : qualifying) {
      if (anyDate || q.day >= requestedDay) KeepEarliest(first, *q.file, q.day);
      if (anyDate || q.day > requestedDay) {
        const FoundFile* before = next.file;
        KeepEarliest(next, *q.file, q.day);
        // nextDate follows the candidate only when KeepEarliest actually replaced it.
        if (next.file != before) nextDate = q.date;
      }
    }
    if (first.file == nullptr) {
      // Dated files exist but all lie before the requested day: the client holds everything.
      record.nothingNew = !anyDate && !qualifying.empty();
      return false;
    }

    const auto moveToNext = [&] {
      char text[16];
      std::snprintf(text, sizeof text, "%02u%02u%02u", static_cast<unsigned>(nextDate.day),
                    static_cast<unsigned>(nextDate.month),
                    static_cast<unsigned>(nextDate.year % 100));
      std::memcpy(record.date.data(), text, record.date.size());
      record.startOffset = 0;
      record.endOffset = static_cast<uint32_t>(next.file->size);
      SetFileName(record, next.file->name);
      bool later = false;
      for (const Dated& q : qualifying) {
        if (q.day > next.day) {
          later = true;
          break;
        }
      }
      // `more` is 1 when some file lies after the one now described.
      record.more = later ? 1 : 0;
    };

    // The requested day's file exists. A start offset other than its size means it has grown and
    // is answered up to its size. An offset equal to the size moves on to the next file, or
    // reports nothing new when there is none.
    if (!anyDate && first.day == requestedDay) {
      const uint32_t size = static_cast<uint32_t>(first.file->size);
      if (record.startOffset != size) {
        record.endOffset = size;
        record.more = next.file != nullptr ? 1 : 0;
        SetFileName(record, first.file->name);
        return true;
      }
      if (next.file == nullptr) {
        record.nothingNew = true;
        return false;
      }
      moveToNext();
      return true;
    }
    // No date was named, or no file has the requested day. Then the earliest file after that day
    // is also the earliest on or after it, so `next` is the same file as `first`.
    moveToNext();
    return true;
  } catch (const std::exception& e) {
    // The element is then treated as having no file; nothingNew keeps whatever value it had.
    env.LogException("FindDevFile.", e.what());
    return false;
  }
}

}  // namespace orbitrace
