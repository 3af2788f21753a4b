#include "tools/SimReport.h"

#include <gtest/gtest.h>

#include "tools/Json.h"

namespace orbitrace::tools {
namespace {

TEST(SimReportTest, PercentilesTakeTheNearestRank) {
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);  // unsorted on purpose
  const LatencySummary s = SummarizeLatencies(hundred);
  EXPECT_EQ(s.p50, 50);
  EXPECT_EQ(s.p90, 90);
  EXPECT_EQ(s.p99, 99);
  EXPECT_EQ(s.max, 100);

  struct Case {
    std::vector<double> sorted;
    double percent;
    double value;
  };
  const Case cases[] = {
      {{}, 50, 0},
      {{7}, 50, 7},
      {{7}, 99, 7},
      {{1, 2}, 50, 1},
      {{1, 2}, 51, 2},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 90, 9},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 99, 10},
  };
  for (const Case& c : cases) EXPECT_EQ(Percentile(c.sorted, c.percent), c.value) << c.percent;
}

TEST(SimReportTest, JsonCarriesEveryFigureAndVerifyOnlyWhenMade) {
  SimSummary s;
  s.messages = 10;
  s.acks = 8;
  s.rejects["DEVICE_REJECT"] = 1;
  s.errors[kErrorTimeout] = 1;
  s.elapsedS = 2;
  s.latency = LatencySummary{1.5, 2, 3.25, 4};
  s.idleWanted = 3;
  s.idleHeld = 3;
  s.idleAckedAfter = 2;
  EXPECT_EQ(SummaryJson(s),
            "{\"result\":\"failed\",\"messages\":10,\"acks\":8,\"rejects\":{\"DEVICE_REJECT\":1},"
            "\"errors\":{\"timeout\":1},\"elapsed_s\":2.000,\"acks_per_s\":4.0,"
            "\"latency_ms\":{\"p50\":1.500,\"p90\":2.000,\"p99\":3.250,\"max\":4.000},"
            "\"idle\":{\"held\":3,\"acked_after\":2}}");
  s.verify = VerifyCounts{16, 1, 2};
  s.slow = SlowCounts{5, 4};
  const std::string json = SummaryJson(s);
  EXPECT_NE(json.find(",\"slow\":{\"opened\":5,\"closed_by_server\":4}"), std::string::npos);
  EXPECT_NE(json.find(",\"verify\":{\"checked\":16,\"missing\":1,\"doubled\":2}}"),
            std::string::npos);
}

// Texts from the network and file names: always valid JSON, well-formed UTF-8 kept.
TEST(SimReportTest, JsonStringEscapesWhatJsonNeedsAndKeepsUtf8) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"A\"\\\r\n\x7F", "\"A\\\"\\\\\\u000d\\u000a\\u007f\""},
      {"Данные/file.atg", "\"Данные/file.atg\""},
      {"\xC4\xE0\xED", "\"\\u00c4\\u00e0\\u00ed\""},  // CP1251, not UTF-8
      {"ok\xC3", "\"ok\\u00c3\""},                    // a cut UTF-8 sequence
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.text), c.json) << c.text;
}

// A run passes when nothing was lost: refusals and errors of attempts whose block went again
// and was acknowledged (a server restarted under --retry-for) are reported but fail nothing.
TEST(SimReportTest, PassesOnlyWhenEverythingWasAcknowledgedAndFound) {
  SimSummary good;
  good.messages = good.acks = 4;
  good.devicesWanted = good.devicesIdentified = 2;
  good.idleWanted = good.idleHeld = good.idleAckedAfter = 2;
  good.verify = VerifyCounts{64, 0, 0};
  struct Case {
    const char* name;
    void (*change)(SimSummary&);
    bool passed;
  };
  const Case cases[] = {
      {"everything acknowledged and found", [](SimSummary&) {}, true},
      {"refusals and errors of attempts sent again",
       [](SimSummary& s) {
         s.rejects["DEVICE_REJECT"] = 3;
         s.errors[kErrorConnect] = 2;
         s.errors[kErrorTimeout] = 1;
       },
       true},
      {"a block without acknowledgement", [](SimSummary& s) { s.acks = 3; }, false},
      {"a device never identified", [](SimSummary& s) { s.devicesIdentified = 1; }, false},
      {"a device that gave up", [](SimSummary& s) { s.errors[kErrorGaveUp] = 1; }, false},
      {"an idle connection not held", [](SimSummary& s) { s.idleHeld = 1; }, false},
      {"an idle block not acknowledged", [](SimSummary& s) { s.idleAckedAfter = 1; }, false},
      {"a missing record", [](SimSummary& s) { s.verify->missing = 1; }, false},
      {"a doubled record", [](SimSummary& s) { s.verify->doubled = 1; }, false},
  };
  for (const Case& c : cases) {
    SimSummary s = good;
    c.change(s);
    EXPECT_EQ(s.Passed(), c.passed) << c.name;
    const std::string text = SummaryText(s);
    EXPECT_EQ(text.substr(text.rfind("result: ")),
              c.passed ? "result: passed\n" : "result: FAILED\n")
        << c.name;
    EXPECT_EQ(
        SummaryJson(s).rfind(c.passed ? "{\"result\":\"passed\"," : "{\"result\":\"failed\",", 0),
        0u)
        << c.name;
  }
}

}  // namespace
}  // namespace orbitrace::tools
