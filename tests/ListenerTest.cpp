/*
 * Runs a listener whose connection hook throws for its first client, and checks that this client
 * is closed unanswered, that the failure reaches ConnectionThreadFailed once, and that the next
 * client is still served.
 */
#include "net/Listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

#include "TestSupport.h"

namespace orbitrace {
namespace {

// A listener whose first connection thread cannot be created.
class FlakyListener : public TListenerThread {
 public:
  explicit FlakyListener(uint16_t port) : TListenerThread(1), port_(port) {}
  std::atomic<int> failures{0};
  std::atomic<int> served{0};

 protected:
  void Execute() override { Serve(port_); }
  void StartConnection(Socket client, const std::string&) override {
    // failures is still zero only for the first client, because ConnectionThreadFailed counts it
    // after this throw; every later client is served.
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
  // ReadAll returns only once the listener has closed the connection, so an empty result shows
  // that it closed it without sending anything.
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

}  // namespace
}  // namespace orbitrace
