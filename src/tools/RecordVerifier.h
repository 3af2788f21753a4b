// Checks a finished run against the server's data folder: every record of every acknowledged
// block must be in its device's week file exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "tools/SimMessages.h"
#include "tools/SimReport.h"

namespace orbitrace::tools {

// One acknowledged block: records firstNumber .. firstNumber + count - 1 of `serial`, and the
// Monday that named the week file when it was sent and when its acknowledgement came (they
// differ only for a block that crossed the turn of a week; its records may be in either file).
struct AckedBlock {
  uint32_t serial = 0;
  uint32_t firstNumber = 0;
  uint32_t count = 0;
  Date weekAtSend;
  Date weekAtAck;
};

struct VerifyResult {
  VerifyCounts counts;
  // What is missing or doubled, a line each (runs of neighbouring records share a line), at
  // most the number asked for; `unlisted` says how many lines were left out.
  std::vector<std::string> problems;
  size_t unlisted = 0;
};

// Reads the week files of the blocks' devices below `dataFolder` and counts, for every record
// the blocks name, how often it is there (records of other runs are not looked at).
VerifyResult VerifyRecords(const std::string& dataFolder, const UploadKind& kind, uint32_t runId,
                           std::vector<AckedBlock> blocks, size_t maxListed = 50);

}  // namespace orbitrace::tools
