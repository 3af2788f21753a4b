/*
 * Checks VerifyRecords, which compares the blocks a run had acknowledged against the records found
 * in the device week files on disk. Records from other runs in the same file must be ignored. Each
 * missing or doubled record is counted and described in a problem line, and the list of lines can
 * be capped.
 */
#include "tools/RecordVerifier.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "wire/DeviceNames.h"

namespace orbitrace::tools {
namespace {

using test::ScratchDir;

constexpr uint32_t kRun = 4242;
constexpr uint32_t kSerial = 123456;
const Date kWeek{2024, 1, 1};

// Concatenates `count` records numbered from `first`, each `size` bytes, as a week file holds
// them.
std::string Records(uint32_t run, uint32_t serial, uint32_t first, uint32_t count, size_t size) {
  std::string out;
  for (uint32_t i = 0; i < count; ++i) out += MakeRecord(run, serial, first + i, size);
  return out;
}

class RecordVerifierTest : public ::testing::Test {
 protected:
  // Creates the device folder before writing, because the file's path includes it.
  void WriteWeek(uint32_t serial, const Date& week, const std::string& content,
                 const char* ext = "sbin") {
    const std::string path = DeviceFilePath(dir.path(), serial, week, ext);
    ForceDirectories(ExtractFileDir(path));
    test::WriteFile(path, content);
  }
  ScratchDir dir;
  UploadKind sbin{4, 16, "sbin", true};
};

TEST_F(RecordVerifierTest, FindsAMissingAndADoubledRecordAndIgnoresOtherRuns) {
  // Blocks of 4 records: 0-3, 4-7 and 8-11 acknowledged. The file lost record 5 and holds
  // record 9 twice, with another run's records in between that happen to share numbers.
  std::string file = Records(kRun + 1, kSerial, 0, 12, 16);
  // This run's records skip number 5 and then continue with 6 to 11, after another run's records
  // numbered 0 to 11.
  file += Records(kRun, kSerial, 0, 5, 16) + Records(kRun, kSerial, 6, 6, 16);
  file += Records(kRun, kSerial, 9, 1, 16);
  WriteWeek(kSerial, kWeek, file);
  std::vector<AckedBlock> blocks;
  // Three blocks of 4 give the 12 records checked. Missing and doubled records are counted once
  // each, and the problem lines name the file by its seven-digit serial and the week's YYMMDD
  // date.
  for (uint32_t first : {0u, 4u, 8u}) blocks.push_back({kSerial, first, 4, kWeek, kWeek});
  const VerifyResult r = VerifyRecords(dir.path(), sbin, kRun, blocks);
  EXPECT_EQ(r.counts.checked, 12u);
  EXPECT_EQ(r.counts.missing, 1u);
  EXPECT_EQ(r.counts.doubled, 1u);
  ASSERT_EQ(r.problems.size(), 2u);
  EXPECT_EQ(r.problems[0], "0123456-240101.sbin: record 5 of device 123456 missing");
  EXPECT_EQ(r.problems[1], "0123456-240101.sbin: record 9 of device 123456 stored 2 times");
}

TEST_F(RecordVerifierTest, AWholeFileMissingAndTheListCut) {
  // Device 2's file does not exist; its two blocks are listed as one line each, and the list
  // stops after the number of lines asked for.
  WriteWeek(kSerial, kWeek, Records(kRun, kSerial, 0, 4, 16));
  const std::vector<AckedBlock> blocks = {{kSerial, 0, 4, kWeek, kWeek},
                                          {kSerial + 1, 0, 4, kWeek, kWeek},
                                          {kSerial + 1, 4, 4, kWeek, kWeek}};
  // The last argument caps the problem lines at one. Device 123457 has no file, so both its
  // blocks, 8 records, are missing; the first block becomes the listed line and the second is
  // counted in `unlisted`.
  const VerifyResult r = VerifyRecords(dir.path(), sbin, kRun, blocks, 1);
  EXPECT_EQ(r.counts.checked, 12u);
  EXPECT_EQ(r.counts.missing, 8u);
  EXPECT_EQ(r.counts.doubled, 0u);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0], "0123457-240101.sbin: records 0 to 3 of device 123457 missing");
  EXPECT_EQ(r.unlisted, 1u);
}

TEST_F(RecordVerifierTest, ABlockAcrossTheTurnOfTheWeekMayBeInEitherFile) {
  const Date next{2024, 1, 8};
  const UploadKind bin{1, 12, "bin", false};
  WriteWeek(kSerial, kWeek, Records(kRun, kSerial, 0, 2, 12), "bin");
  WriteWeek(kSerial, next, Records(kRun, kSerial, 2, 2, 12), "bin");
  // The second block lists both weeks, and its records 2 and 3 are found only in the next week's
  // file, which is enough.
  const VerifyResult r = VerifyRecords(
      dir.path(), bin, kRun, {{kSerial, 0, 2, kWeek, kWeek}, {kSerial, 2, 2, kWeek, next}});
  EXPECT_EQ(r.counts.checked, 4u);
  EXPECT_EQ(r.counts.missing, 0u);
  EXPECT_EQ(r.counts.doubled, 0u);
  EXPECT_TRUE(r.problems.empty());
}

}  // namespace
}  // namespace orbitrace::tools
