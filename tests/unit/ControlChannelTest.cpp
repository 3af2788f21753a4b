#include "net/ControlChannel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "platform/NamedMutex.h"
#include "platform/Socket.h"

namespace orbitrace::test {
namespace {

constexpr char kNoAnswer[] = "<disconnected without an answer>";
constexpr char kTimedOut[] = "<neither answered nor disconnected>";

// Sends one request message and reports the answer, or how the server reacted instead.
std::string Ask(Socket& s, std::string_view request) {
  if (!s.SendMessage(request)) return "<send failed>";
  if (s.WaitReadable(5000) != PollResult::Ready) return kTimedOut;
  char buf[512];
  const long n = s.Receive(buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : kNoAnswer;
}

std::string Ask(const std::string& name, std::string_view request) {
  Socket s = ConnectControlSocket(name, 5000);
  if (!s.Valid()) return "<connect failed>";
  return Ask(s, request);
}

class ControlChannelConcurrencyTest : public ::testing::Test {
 protected:
  // Short time-outs; the pause keeps its role of separating clients.
  std::unique_ptr<ControlChannel> Start(uint32_t readTimeoutMs = 300) {
    auto t =
        std::make_unique<ControlChannel>(name_, FormatVersionAnswer(1, 2, 3, 4), readTimeoutMs, 20);
    t->Resume();
    // The socket exists once a client can connect.
    EXPECT_TRUE(WaitUntil([&] { return ConnectControlSocket(name_, 100).Valid(); }, 5000));
    return t;
  }
  const std::string name_ = UniqueIpcPrefix() + "ControlTest";
};

TEST_F(ControlChannelConcurrencyTest, AnswersTheVersionRequestOnlyAndDisconnectsOtherwise) {
  EXPECT_EQ(FormatVersionAnswer(1, 2, 3, 4), "OrbitraceServer 1.2.3.4-W");
  auto dialog = Start();
  const std::string answer = "OrbitraceServer 1.2.3.4-W";
  const struct {
    std::string request;
    std::string expected;
  } cases[] = {
      {"GET_SERVER_VERSION$", answer},
      {"GET_SERVER_VERSION$\r\n", answer},
      // Only the first 255 bytes are read; the prefix decides.
      {"GET_SERVER_VERSION$" + std::string(1000, 'x'), answer},
      {"get_server_version$", kNoAnswer},
      {"GET_SERVER_VERSION", kNoAnswer},
      {"", kNoAnswer},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(name_, c.request), c.expected) << "request of " << c.request.size() << " bytes";
  }
}

TEST_F(ControlChannelConcurrencyTest, MetricsAnswerLargerThanAPipeBufferArrivesWhole) {
  // Made at each request; far larger than the 4,096-byte buffers of the Windows pipe.
  int made = 0;
  auto dialog = std::make_unique<ControlChannel>(name_, "version", 300, 20);
  dialog->SetMetricsAnswer([&made] { return std::string(100000 + made++, 'm') + "\n"; });
  dialog->Resume();
  ASSERT_TRUE(WaitUntil([&] { return ConnectControlSocket(name_, 100).Valid(); }, 5000));
  for (int i = 0; i < 2; ++i) {
    Socket s = ConnectControlSocket(name_, 5000);
    ASSERT_TRUE(s.SendMessage(std::string(kMetricsRequest) + "\r\n"));
    ASSERT_EQ(s.WaitReadable(5000), PollResult::Ready);
    std::string text;
    ASSERT_TRUE(s.ReceiveMessage(text, 1 << 20)) << s.LastError().Text();
    EXPECT_EQ(text, std::string(100000 + i, 'm') + "\n");
  }
  // A reader with too little room is refused rather than given a piece.
  Socket s = ConnectControlSocket(name_, 5000);
  ASSERT_TRUE(s.SendMessage(kMetricsRequest));
  ASSERT_EQ(s.WaitReadable(5000), PollResult::Ready);
  std::string text;
  EXPECT_FALSE(s.ReceiveMessage(text, 1000));
  // That client gives up and goes; the version request is answered as before. (On Windows the
  // server's write of the long answer ends only when the client goes.)
  s.Close();
  EXPECT_EQ(Ask(name_, kVersionRequest), "version");
}

TEST_F(ControlChannelConcurrencyTest, SilentClientIsDroppedSoTheNextIsServedAndStopIsPrompt) {
  auto dialog = Start(/*readTimeoutMs=*/300);
  Socket silent = ConnectControlSocket(name_, 5000);
  ASSERT_TRUE(silent.Valid());
  // The second client waits in the queue while the first one holds the server.
  EXPECT_EQ(Ask(name_, "GET_SERVER_VERSION$"), "OrbitraceServer 1.2.3.4-W");
  ASSERT_EQ(silent.WaitReadable(5000), PollResult::Ready);
  char c;
  EXPECT_EQ(silent.Receive(&c, 1), 0);  // disconnected without an answer

  // A second server cannot take the name and ends at once.
  ControlChannel second(name_, "x");
  second.Resume();
  EXPECT_TRUE(WaitUntil([&] { return second.Finished(); }, 5000));

  // A stop request wakes the thread from its wait for a client.
  dialog->Terminate();
  EXPECT_TRUE(WaitUntil([&] { return dialog->Finished(); }, 5000));
  EXPECT_FALSE(ConnectControlSocket(name_, 100).Valid());
}

// The control socket itself. A client that connected before the server waited for one is
// served (on Windows the pipe reports it as already connected); a message longer than the
// receive buffer is cut and its rest dropped, so that the next receive gets the next message;
// the closed client sees the close, and a client that waits for the socket is served next.
TEST(ControlSocketTest, EarlyClientIsServedLongMessagesAreCutAndTheNextClientGetsItsTurn) {
  const std::string name = UniqueIpcPrefix() + "ControlSocketTest";
  ListeningSocket server;
  ASSERT_EQ(server.OpenLocal(name, 4), ListenResult::Ok);
  Socket early = ConnectControlSocket(name, 1000);
  ASSERT_TRUE(early.Valid());
  ASSERT_TRUE(early.SendMessage(std::string(300, 'a')));
  ASSERT_TRUE(early.SendMessage("next"));

  Socket served = server.Accept();
  ASSERT_TRUE(served.Valid());
  char buf[8];
  ASSERT_EQ(served.WaitReadable(5000), PollResult::Ready);
  EXPECT_EQ(served.Receive(buf, sizeof buf), 8);
  ASSERT_EQ(served.WaitReadable(5000), PollResult::Ready);
  const long n = served.Receive(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "next");
  served.Close();
  ASSERT_EQ(early.WaitReadable(5000), PollResult::Ready);
  EXPECT_EQ(early.Receive(buf, 1), 0);
  early.Close();

  std::string answer;
  std::thread next([&] { answer = Ask(name, "hello"); });
  served = server.Accept();
  EXPECT_TRUE(served.Valid());
  if (served.WaitReadable(5000) == PollResult::Ready) {
    EXPECT_EQ(served.Receive(buf, sizeof buf), 5);
    EXPECT_TRUE(served.SendMessage("world"));
  }
  next.join();
  EXPECT_EQ(answer, "world");
  served.Close();
}

}  // namespace
}  // namespace orbitrace::test
