#include "platform/HttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "HttpExchange.h"
#include "TestSupport.h"
#include "platform/Socket.h"

namespace orbitrace {
namespace {

constexpr char kContentType[] = "text/plain; version=0.0.4";

// A server of GET /metrics on a free loopback port; each body it makes carries its number.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = test::FreeTcpPort();
    ASSERT_TRUE(Start(server)) << error;
  }
  bool Start(HttpServer& s) {
    return s.Start(
        "127.0.0.1", port, "/metrics", kContentType,
        [this] { return "body " + std::to_string(++made) + "\n"; }, error);
  }
  std::string Exchange(const std::string& head, const std::string& body = "") const {
    return test::HttpExchange(port, head, body);
  }

  HttpServer server;
  uint16_t port = 0;
  std::atomic<int> made{0};
  std::string error;
};

std::string StatusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

// What the Linux and the Windows server both answer: only GET and HEAD of the path itself are
// served, other methods of the path are not allowed there, and an oversized or unknown request
// is refused before its path matters.
TEST_F(HttpServerTest, AnswersEveryMethodAndPathAlike) {
  // A head longer than the first buffer the Windows server receives requests into.
  const std::string field(3000, 'x');
  const std::string longHead =
      "GET /metrics HTTP/1.0\r\nX-A: " + field + "\r\nX-B: " + field + "\r\nX-C: " + field;
  const struct {
    std::string request;
    const char* status;
    size_t bodyLength = 0;
  } cases[] = {
      {"GET /metrics HTTP/1.0", "HTTP/1.1 200 OK"},
      {longHead, "HTTP/1.1 200 OK"},
      {"GET /metrics?name=x HTTP/1.0", "HTTP/1.1 200 OK"},
      {"GET /%6Detrics HTTP/1.0", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.0", "HTTP/1.1 404 Not Found"},
      {"GET /other HTTP/1.0", "HTTP/1.1 404 Not Found"},
      {"GET /metrics/x HTTP/1.0", "HTTP/1.1 404 Not Found"},
      {"GET /metricsx HTTP/1.0", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.0\r\nContent-Length: 0", "HTTP/1.1 405 Method Not Allowed"},
      {"PUT /metrics HTTP/1.0\r\nContent-Length: 0", "HTTP/1.1 405 Method Not Allowed"},
      {"DELETE /metrics HTTP/1.0", "HTTP/1.1 405 Method Not Allowed"},
      {"PATCH /metrics HTTP/1.0\r\nContent-Length: 0", "HTTP/1.1 405 Method Not Allowed"},
      {"POST /other HTTP/1.0\r\nContent-Length: 0", "HTTP/1.1 404 Not Found"},
      {"OPTIONS /metrics HTTP/1.0", "HTTP/1.1 404 Not Found"},
      {"FOO /metrics HTTP/1.0", "HTTP/1.1 400 Bad Request"},
      {"POST /metrics HTTP/1.0\r\nContent-Length: 5000", "HTTP/1.1 413 Payload Too Large", 5000},
  };
  for (const auto& c : cases) {
    const std::string answer = Exchange(c.request, std::string(c.bodyLength, 'x'));
    EXPECT_EQ(StatusLine(answer), c.status) << c.request.substr(0, 100) << "\n" << answer;
    if (StatusLine(answer) == "HTTP/1.1 405 Method Not Allowed") {
      EXPECT_NE(answer.find("\r\nAllow: GET\r\n"), std::string::npos) << answer;
    }
  }
}

TEST_F(HttpServerTest, MakesTheBodyForEachRequestAndHeadGetsItsLengthOnly) {
  const std::string first = Exchange("GET /metrics HTTP/1.0");
  EXPECT_NE(first.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"), std::string::npos)
      << first;
  EXPECT_NE(first.find("\r\nContent-Length: 7\r\n"), std::string::npos) << first;
  EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), "body 1\n");
  const std::string head = Exchange("HEAD /metrics HTTP/1.0");
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("\r\nContent-Length: 7\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  const std::string second = Exchange("GET /metrics HTTP/1.0");
  EXPECT_EQ(second.substr(second.find("\r\n\r\n") + 4), "body 3\n");
}

// A second server on a served port fails to start, with the port in its reason, and the first
// one serves on.
TEST_F(HttpServerTest, SecondServerOnThePortFailsAndTheFirstServesOn) {
  HttpServer second;
  EXPECT_FALSE(Start(second));
  EXPECT_NE(error.find(std::to_string(port)), std::string::npos) << error;
#ifdef _WIN32
  EXPECT_NE(error.find("served already"), std::string::npos) << error;
#endif
  if (test::RunningUnderWine()) {
    GTEST_SKIP() << "under Wine the closing of the second server's request queue stops the "
                    "listeners of every other server";
  }
  EXPECT_EQ(StatusLine(Exchange("GET /metrics HTTP/1.0")), "HTTP/1.1 200 OK");
}

TEST(HttpServerStartTest, PortHeldByAnotherListenerFailsTheStartWithThePortInTheReason) {
  ListeningSocket holder;
  ASSERT_EQ(holder.OpenTcp(0), ListenResult::Ok);
  HttpServer server;
  std::string error;
  EXPECT_FALSE(server.Start(
      "127.0.0.1", holder.LocalPort(), "/metrics", kContentType, [] { return std::string(); },
      error));
  EXPECT_NE(error.find(std::to_string(holder.LocalPort())), std::string::npos) << error;
}

// Stop ends the server at once, also while a client holds a connection with half a request,
// and the port can be served again right away.
TEST_F(HttpServerTest, StopEndsPromptlyAndThePortCanBeServedAgain) {
  test::LoopbackClient idle(port, 5000);
  ASSERT_TRUE(idle.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
#ifdef _WIN32
  // The system's HTTP stack holds the connection: the threads waiting for requests end at once.
  constexpr auto kStopBound = std::chrono::seconds(2);
#else
  // The thread reading the half request ends at its 5 s read timeout.
  constexpr auto kStopBound = std::chrono::seconds(7);
#endif
  const auto before = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, kStopBound);
  server.Stop();  // a second stop does nothing

  ASSERT_TRUE(Start(server)) << error;
  EXPECT_EQ(StatusLine(Exchange("GET /metrics HTTP/1.0")), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace orbitrace
