/*
 * Checks DispatcherClient::Exchange against a scripted single-connection server. The answer's
 * first U32 gives its whole length, which must lie within the bounds passed in (10..100 here) and
 * arrive in full within the client's 300 ms timeout. Each case scripts what the server sends and
 * whether it then closes or stays open. The case expects either the exact answer or an error text
 * naming the failure.
 */
#include "tools/DispatcherClient.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "WireBytes.h"
#include "platform/Socket.h"

namespace orbitrace::tools {
namespace {

using test::U32;

// A server for one connection: takes the request, sends `parts` one by one, then closes the
// connection, or with `holdOpen` keeps it open until the client goes.
class OneAnswerServer {
 public:
  // Accept, the read of the request and the sends run on a separate thread so the test thread can
  // drive the client meanwhile. If Accept yields an invalid socket, the thread ends without
  // sending.
  OneAnswerServer(std::vector<std::string> parts, bool holdOpen) {
    EXPECT_EQ(listener_.OpenTcp(0), ListenResult::Ok);
    thread_ = std::thread([this, parts = std::move(parts), holdOpen] {
      Socket s = listener_.Accept();
      if (!s.Valid()) return;
      char buf[256];
      s.ReceiveWithin(buf, sizeof buf, 5000);  // the request
      for (const std::string& p : parts) {
        s.SendAll(p);
        // The pauses let the parts tend to arrive as separate reads, which exercises reassembly,
        // including a length field split in two.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Keeping the connection open leaves the client's timeout as its only way out. The loop ends
      // when a read returns nothing, for example after the client closes.
      if (holdOpen)
        while (s.ReceiveWithin(buf, sizeof buf, 10000) > 0) {
        }
    });
  }
  ~OneAnswerServer() {
    listener_.Shutdown();
    thread_.join();
  }
  uint16_t port() const { return listener_.LocalPort(); }

 private:
  ListeningSocket listener_;
  std::thread thread_;
};

TEST(DispatcherClientTest, TakesOneAnswerAndReportsEachWayItCanGoWrong) {
  // The length 14 counts its own four bytes plus the ten characters.
  const std::string answer = U32(14) + "0123456789";
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    bool holdOpen;
    const char* error;  // nullptr: the answer arrives whole
  };
  const Case cases[] = {
      {"in one piece", {answer}, false, nullptr},
      {"in pieces, the length field split too",
       {answer.substr(0, 2), answer.substr(2, 7), answer.substr(9)},
       false,
       nullptr},
      {"refused request", {}, false, "closed the connection without an answer"},
      {"closed in the length field", {answer.substr(0, 3)}, false, "after 3 of at least 4"},
      {"closed mid-answer", {answer.substr(0, 9)}, false, "after 9 of 14"},
      {"length beyond the limit", {U32(0xFFFFFFFF) + "xx"}, true, "outside 10..100"},
      {"length below the header", {U32(4)}, true, "outside 10..100"},
      {"silent server", {}, true, "no complete answer"},
      {"answer stops short", {answer.substr(0, 9)}, true, "no complete answer"},
  };
  for (const Case& c : cases) {
    OneAnswerServer server(c.parts, c.holdOpen);
    const DispatcherClient client(Endpoint{"127.0.0.1", server.port()}, 300);
    std::vector<uint8_t> got;
    std::string error;
    const bool ok = client.Exchange("request", 10, 100, got, error);
    if (c.error == nullptr) {
      ASSERT_TRUE(ok) << c.name << ": " << error;
      EXPECT_EQ(std::string(got.begin(), got.end()), answer) << c.name;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
}

TEST(DispatcherClientTest, ReportsARefusedConnection) {
  // FreeTcpPort supplies a port for the connect attempt, so the exchange fails at connecting and
  // the message names the address.
  const DispatcherClient client(Endpoint{"127.0.0.1", test::FreeTcpPort()}, 2000);
  std::vector<uint8_t> got;
  std::string error;
  EXPECT_FALSE(client.Exchange("request", 10, 100, got, error));
  EXPECT_NE(error.find("cannot connect to 127.0.0.1:"), std::string::npos) << error;
}

}  // namespace
}  // namespace orbitrace::tools
