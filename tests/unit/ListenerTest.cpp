#include "net/Listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

#include "TestSupport.h"

namespace orbitrace {
namespace {

// A listener whose first connection thread cannot be created.
class FlakyListener : public ListenerThread {
 public:
  explicit FlakyListener(uint16_t port) : ListenerThread(1), port_(port) {}
  std::atomic<int> failures{0};
  std::atomic<int> served{0};

 protected:
  void Execute() override { Serve(port_); }
  void StartConnection(Socket client, const std::string&) override {
    if (failures == 0) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    ++served;
    client.SendAll("ok", 2);
  }
  void ConnectionThreadFailed(const std::exception&) override { ++failures; }

 private:
  uint16_t port_;
};

TEST(ListenerConcurrencyTest, ClientWithoutThreadIsClosedAndTheListenerKeepsServing) {
  const uint16_t port = test::FreeTcpPort();
  FlakyListener listener(port);
  listener.Resume();
  test::LoopbackClient first(port, 5000);
  ASSERT_TRUE(first.connected());
  EXPECT_EQ(first.ReadAll(), "");  // turned away: closed without a word
  first.Close();
  test::LoopbackClient second(port);
  ASSERT_TRUE(second.connected());
  EXPECT_EQ(second.Read(2), "ok");
  second.Close();
  EXPECT_EQ(listener.failures, 1);
  EXPECT_EQ(listener.served, 1);
  EXPECT_EQ(listener.ExitCode, kListenerEnded);
  listener.Terminate();
  listener.WaitFor();
}

// A port another listener holds fails the bind (exit code 1): on Windows the port is bound
// exclusively, where address reuse would let both listen. The port of a closed listener is bound
// again at once, while a connection it accepted is still open and after that one has closed.
TEST(ListenerConcurrencyTest, TakenPortFailsTheBindAndAFreedPortIsBoundAgainAtOnce) {
  ListeningSocket first;
  ASSERT_EQ(first.OpenTcp(0), ListenResult::Ok);
  const uint16_t port = first.LocalPort();
  test::LoopbackClient client(port, 5000);
  ASSERT_TRUE(client.connected());
  Socket accepted = first.Accept();
  ASSERT_TRUE(accepted.Valid());

  FlakyListener taken(port);
  taken.Resume();
  taken.WaitFor();
  EXPECT_EQ(taken.ExitCode, kListenerBindFailed);

  first.Close();
  ListeningSocket restarted;
  EXPECT_EQ(restarted.OpenTcp(port), ListenResult::Ok) << restarted.LastError().Text();
  restarted.Close();
  accepted.Close();  // the server's end closes first and lingers
  client.Close();
  EXPECT_EQ(restarted.OpenTcp(port), ListenResult::Ok) << restarted.LastError().Text();
}

// A listener started in place of one that ended tries its bind again while the port is held
// (Windows holds an exclusively bound port while connections that the closed listener accepted
// are open), reports every failed try, and serves as soon as the port is free. A stop request
// ends the tries at once, and that is no bind failure.
TEST(ListenerConcurrencyTest, RestartedListenerBindsItsPortOnceItIsFreeAndStopsWhenAsked) {
  for (const bool freed : {true, false}) {
    SCOPED_TRACE(freed ? "port freed" : "stopped while the port is held");
    ListeningSocket holder;
    ASSERT_EQ(holder.OpenTcp(0), ListenResult::Ok);
    const uint16_t port = holder.LocalPort();
    FlakyListener listener(port);
    listener.failures = 1;  // every client is served
    std::atomic<int> tries{0};
    std::atomic<bool> allInUse{true};
    listener.SetRebind(60000, 20, 40, [&](const OsError& error, uint32_t pauseMs) {
      if (!error.IsAddressInUse() || pauseMs < 20 || pauseMs > 40) allInUse = false;
      ++tries;
    });
    listener.Resume();
    ASSERT_TRUE(test::WaitUntil([&] { return tries >= 3; }, 10000));
    if (freed) {
      holder.Close();
      test::LoopbackClient client(port, 5000);
      ASSERT_TRUE(client.connected());
      EXPECT_EQ(client.Read(2), "ok");
    }
    listener.Terminate();
    listener.WaitFor();
    EXPECT_TRUE(allInUse);
    EXPECT_EQ(listener.ExitCode, kListenerEnded);
    EXPECT_EQ(listener.served, freed ? 1 : 0);
  }
}

}  // namespace
}  // namespace orbitrace
