#include "tools/RecordVerifier.h"

#include <algorithm>

#include "platform/FileSystem.h"
#include "wire/DeviceNames.h"

namespace orbitrace::tools {

namespace {

class ProblemList {
 public:
  ProblemList(VerifyResult& result, size_t maxListed) : result_(result), max_(maxListed) {}
  void Add(std::string line) {
    if (result_.problems.size() < max_) {
      result_.problems.push_back(std::move(line));
    } else {
      ++result_.unlisted;
    }
  }

 private:
  VerifyResult& result_;
  size_t max_;
};

std::string RecordRange(uint32_t first, uint32_t last) {
  if (first == last) return "record " + std::to_string(first);
  return "records " + std::to_string(first) + " to " + std::to_string(last);
}

// Judges the records of one block against the counts of its device.
void CheckBlock(const AckedBlock& block, const std::vector<uint8_t>& seen, const std::string& file,
                VerifyCounts& counts, ProblemList& problems) {
  const uint32_t end = block.firstNumber + block.count;
  uint32_t n = block.firstNumber;
  while (n < end) {
    const uint8_t times = seen[n];
    uint32_t last = n;
    while (last + 1 < end && seen[last + 1] == times) ++last;
    const uint64_t run = last - n + 1;
    counts.checked += run;
    const std::string what =
        file + ": " + RecordRange(n, last) + " of device " + std::to_string(block.serial);
    if (times == 0) {
      counts.missing += run;
      problems.Add(what + " missing");
    } else if (times > 1) {
      counts.doubled += run;
      problems.Add(what + " stored " +
                   (times == UINT8_MAX ? std::string("many") : std::to_string(times)) + " times");
    }
    n = last + 1;
  }
}

}  // namespace

VerifyResult VerifyRecords(const std::string& dataFolder, const UploadKind& kind, uint32_t runId,
                           std::vector<AckedBlock> blocks, size_t maxListed) {
  VerifyResult result;
  ProblemList problems(result, maxListed);
  std::sort(blocks.begin(), blocks.end(), [](const AckedBlock& a, const AckedBlock& b) {
    return a.serial != b.serial ? a.serial < b.serial : a.firstNumber < b.firstNumber;
  });
  // One device at a time: its records are numbered from 0, so a byte per number counts them.
  for (size_t begin = 0; begin < blocks.size();) {
    const uint32_t serial = blocks[begin].serial;
    size_t end = begin;
    uint32_t numbers = 0;
    std::vector<Date> weeks;
    for (; end < blocks.size() && blocks[end].serial == serial; ++end) {
      numbers = std::max(numbers, blocks[end].firstNumber + blocks[end].count);
      for (const Date& d : {blocks[end].weekAtSend, blocks[end].weekAtAck}) {
        if (std::find(weeks.begin(), weeks.end(), d) == weeks.end()) weeks.push_back(d);
      }
    }
    std::vector<uint8_t> seen(numbers, 0);
    for (const Date& week : weeks) {
      std::string content;
      if (!ReadWholeFile(DeviceFilePath(dataFolder, serial, week, kind.extension), content).ok())
        continue;  // no file: its records count as missing
      const auto* p = reinterpret_cast<const unsigned char*>(content.data());
      for (size_t at = 0; at + kind.recordSize <= content.size(); at += kind.recordSize) {
        uint32_t recordSerial = 0;
        uint32_t number = 0;
        if (!ParseRecord(p + at, kind.recordSize, runId, recordSerial, number)) continue;
        if (recordSerial != serial || number >= numbers) continue;
        if (seen[number] < UINT8_MAX) ++seen[number];
      }
    }
    for (size_t i = begin; i < end; ++i) {
      const std::string file = DeviceFileName(serial, blocks[i].weekAtSend, kind.extension);
      CheckBlock(blocks[i], seen, file, result.counts, problems);
    }
    begin = end;
  }
  return result;
}

}  // namespace orbitrace::tools
