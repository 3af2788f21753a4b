#include "net/Listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace orbitrace {
namespace {

// A listener whose clients are answered "ok" and held until the test lets them go. The thread
// that would wait for the next client while the first client is served cannot be made.
class FlakyClients : public ListenerThread::Clients {
 public:
  std::atomic<int> failures{0};
  std::atomic<int> served{0};
  std::atomic<int> threadsMade{0};
  std::atomic<int> holding{0};    // clients being served now
  std::atomic<bool> hold{false};  // served clients wait until this is false
  std::mutex mu;
  std::set<uint32_t> servingThreads;

  void Serve(Socket client, const std::string&, const Thread& runner) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      servingThreads.insert(runner.ThreadID());
    }
    ++served;
    ++holding;
    client.SendAll("ok", 2);
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --holding;
  }
  std::unique_ptr<Thread> MakeThread(std::function<void(Thread&)> run) override {
    // The first thread is the listener's; the second would wait while the first client is
    // served.
    if (++threadsMade == 2) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    return PoolThread(pool, 0, std::move(run));
  }
  void NoThread(uint32_t, const std::exception&) override { ++failures; }

  explicit FlakyClients(ThreadPool& p) : pool(p) {}
  ThreadPool& pool;
};

class FlakyListener : public ListenerThread {
 public:
  FlakyListener(uint16_t port, std::shared_ptr<FlakyClients> theClients)
      : ListenerThread(theClients, 1), clients(std::move(theClients)), port_(port) {}
  FlakyListener(uint16_t port, ThreadPool& pool)
      : FlakyListener(port, std::make_shared<FlakyClients>(pool)) {}
  const std::shared_ptr<FlakyClients> clients;

 protected:
  void Execute() override { Serve(port_); }

 private:
  uint16_t port_;
};

TEST(ListenerConcurrencyTest, ClientWithoutThreadIsClosedAndTheListenerKeepsServing) {
  ThreadPool pool;
  const uint16_t port = test::FreeTcpPort();
  FlakyListener listener(port, pool);
  listener.Resume();
  test::LoopbackClient first(port, 5000);
  ASSERT_TRUE(first.connected());
  EXPECT_EQ(first.ReadAll(), "");  // turned away: closed without a word
  first.Close();
  test::LoopbackClient second(port);
  ASSERT_TRUE(second.connected());
  EXPECT_EQ(second.Read(2), "ok");
  second.Close();
  EXPECT_EQ(listener.clients->failures, 1);
  EXPECT_EQ(listener.clients->served, 1);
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

  ThreadPool pool;
  FlakyListener taken(port, pool);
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
    ThreadPool pool;
    FlakyListener listener(port, pool);
    listener.clients->threadsMade = 2;  // every thread can be made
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
    EXPECT_EQ(listener.clients->served, freed ? 1 : 0);
  }
}

// Each client is served on a thread that accepted it, as many at once as there are clients,
// while another thread waits for the next one. A stop ends the listener and frees its port at
// once; the clients being served are served to the end, and their threads then end too.
TEST(ListenerConcurrencyTest, ClientsAreServedAtOnceAndOutliveTheListenersStop) {
  ThreadPool pool;  // outlives every thread the listener makes
  const uint16_t port = test::FreeTcpPort();
  auto listener = std::make_unique<FlakyListener>(port, pool);
  const std::shared_ptr<FlakyClients> clients = listener->clients;
  clients->threadsMade = 2;  // every thread can be made
  clients->hold = true;
  listener->Resume();
  std::vector<std::unique_ptr<test::LoopbackClient>> held;
  for (int i = 0; i < 12; ++i) {
    held.push_back(std::make_unique<test::LoopbackClient>(port, 5000));
    ASSERT_TRUE(held.back()->connected());
    EXPECT_EQ(held.back()->Read(2), "ok") << "client " << i;
  }
  EXPECT_EQ(clients->holding, 12);
  {
    std::lock_guard<std::mutex> lock(clients->mu);
    EXPECT_EQ(clients->servingThreads.size(), 12u);
  }

  listener->Terminate();
  listener->WaitFor();
  EXPECT_EQ(listener->ExitCode, kListenerEnded);
  listener.reset();  // the accepting threads must not need it any more
  ListeningSocket again;
  EXPECT_EQ(again.OpenTcp(port), ListenResult::Ok) << again.LastError().Text();
  again.Close();
  EXPECT_EQ(clients->holding, 12);

  clients->hold = false;
  EXPECT_TRUE(test::WaitUntil([&] { return clients->holding == 0; }, 5000));
  for (auto& client : held) client->Close();
  // Their threads do not go back to waiting on the closed socket: every thread made ends, and
  // its OS thread waits in the pool.
  const size_t made = static_cast<size_t>(clients->threadsMade - 2);
  EXPECT_GE(made, 13u);  // one for each client, and one waiting for the next
  EXPECT_TRUE(test::WaitUntil([&] { return pool.SpareThreads(0) == made; }, 5000))
      << pool.SpareThreads(0) << " of " << made;
}

}  // namespace
}  // namespace orbitrace
