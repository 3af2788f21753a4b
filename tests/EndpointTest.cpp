/*
 * Checks that ParseEndpoint returns host and port for "host:port" text with a port from 1 to
 * 65535, and nothing for any other form, one table row per input.
 */
#include "tools/Endpoint.h"

#include <gtest/gtest.h>

namespace orbitrace::tools {
namespace {

TEST(EndpointTest, TakesHostAndPortAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
  };
  // Refused rows cover port 0, one past 65535, an empty port or host, no colon, a stray letter, a
  // sign, and a number too big even for 32 bits.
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

}  // namespace
}  // namespace orbitrace::tools
