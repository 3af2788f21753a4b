#include "tools/Endpoint.h"
#include "tools/ProgressLine.h"

#include <gtest/gtest.h>

namespace orbitrace::tools {
namespace {

TEST(EndpointTest, TakesHostAndPortAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "127.0.0.1", 5000},
      {"localhost:65535", "localhost", 65535},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {":5000", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:50x0", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:99999999999", nullptr, 0},
  };
  for (const Case& c : cases) {
    const auto e = ParseEndpoint(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(e.has_value()) << c.text;
    } else {
      ASSERT_TRUE(e.has_value()) << c.text;
      EXPECT_EQ(e->host, c.host);
      EXPECT_EQ(e->port, c.port);
    }
  }
}

TEST(ProgressLineTest, BarsAndByteCountsReadAsExpected) {
  EXPECT_EQ(ProgressBar(0.5, 10), "[#####.....]  50%");
  EXPECT_EQ(ProgressBar(-1, 4), "[....]   0%");
  EXPECT_EQ(ProgressBar(2, 4), "[####] 100%");
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
  EXPECT_EQ(HumanBytes(10485760), "10.0 MiB");
}

}  // namespace
}  // namespace orbitrace::tools
