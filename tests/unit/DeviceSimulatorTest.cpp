#include "tools/DeviceSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WiFiTestSupport.h"
#include "WireBytes.h"
#include "platform/Socket.h"

namespace orbitrace::tools {
namespace {

constexpr uint32_t kSerial = 91000;

// What the fake server does with each upload it receives, in turn.
enum class Answer { Ack, Close, Silence };

// A WiFi port for one device: accepts its identification on every connection and answers its
// uploads as the script says (acknowledgements once the script has run out), keeping every
// upload it received.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Answer> script) : script_(std::move(script)) {
    EXPECT_EQ(listener_.OpenTcp(0), ListenResult::Ok);
    thread_ = std::thread([this] {
      for (;;) {
        Socket s = listener_.Accept();
        if (!s.Valid()) return;
        Serve(s);
      }
    });
  }
  ~ScriptedServer() {
    listener_.Shutdown();
    thread_.join();
  }
  uint16_t port() const { return listener_.LocalPort(); }
  std::vector<std::string> Uploads() {
    std::lock_guard<std::mutex> lock(mu_);
    return uploads_;
  }

 private:
  // One whole message, or "" when the connection ends first.
  static std::string ReadMessage(Socket& s) {
    std::string m;
    size_t want = 4;
    while (m.size() < want) {
      char buf[4096];
      const long n = s.ReceiveWithin(buf, std::min(sizeof buf, want - m.size()), 5000);
      if (n <= 0) return "";
      m.append(buf, static_cast<size_t>(n));
      if (want == 4 && m.size() == 4) want = test::ReadU32(m, 0);
    }
    return m;
  }
  void Serve(Socket& s) {
    test::WiFiMessage identify = test::Msg(wcIdentify, kSerial);
    identify.password = "pw";
    if (ReadMessage(s).empty()) return;
    s.SendAll(test::Frame(identify, "DEVICE_ACCEPT", false));
    for (;;) {
      const std::string upload = ReadMessage(s);
      if (upload.empty() || upload == "FINISH") return;
      Answer answer = Answer::Ack;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (uploads_.size() < script_.size()) answer = script_[uploads_.size()];
        uploads_.push_back(upload);
      }
      if (answer == Answer::Close) return;
      if (answer == Answer::Silence) {
        char sink[64];
        while (s.ReceiveWithin(sink, sizeof sink, 5000) > 0) {
        }
        return;
      }
      test::WiFiMessage data = test::Msg(wcDataSbinFramed, kSerial);
      data.password = "pw";
      s.SendAll(test::Frame(data, "DATA_ACCEPT", true));
    }
  }

  std::vector<Answer> script_;
  ListeningSocket listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> uploads_;
};

SimOptions Options(uint16_t port, const std::string& extra) {
  std::istringstream in(
      "devices --first-serial 91000 --count 1 --password pw --records 3 "
      "--server 127.0.0.1:" +
      std::to_string(port) + " " + extra);
  std::vector<std::string> args;
  for (std::string w; in >> w;) args.push_back(w);
  const ParsedCommandLine parsed = ParseSimCommandLine(args);
  EXPECT_EQ(parsed.error, "");
  return parsed.options;
}

// Without retries a failed block is left behind and the next one carries new records; with
// them the same records go again, over a new connection, until they are acknowledged or the
// time for retries is over. Only the blocks of a device count as messages, not the attempts.
TEST(DeviceSimulatorTest, AFailedBlockIsSentAgainUnchangedOnlyWithRetries) {
  std::vector<Answer> ackThenCloseAll(1000, Answer::Close);
  ackThenCloseAll[0] = Answer::Ack;
  struct Case {
    const char* name;
    const char* options;
    std::vector<Answer> script;
    std::vector<int> uploads;  // which block each upload carried, counted from 0
    uint64_t messages, acks;
    std::map<std::string, uint64_t> errors;
  };
  const Case cases[] = {
      {"no retries",
       "--messages 2",
       {Answer::Close, Answer::Ack},
       {0, 1},
       2,
       1,
       {{kErrorClosed, 1}}},
      {"retries until acknowledged",
       "--messages 2 --retry-for 30",
       {Answer::Close, Answer::Silence, Answer::Ack, Answer::Ack},
       {0, 0, 0, 1},
       2,
       2,
       {{kErrorClosed, 1}, {kErrorTimeout, 1}}},
      {"retries run out", "--messages 3 --retry-for 2", ackThenCloseAll, {}, 3, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    const SimOptions options = Options(server.port(), c.options);
    DeviceSimulator sim(options, 7, SimTimeouts{2000, 300, 20});
    sim.Run([] {}, [] {});
    const std::vector<std::string> uploads = server.Uploads();
    const SimCounters& counters = sim.Counters();
    EXPECT_EQ(counters.messages.load(), c.messages);
    EXPECT_EQ(counters.acks.load(), c.acks);
    if (!c.uploads.empty()) {
      EXPECT_EQ(counters.Errors(), c.errors);
      ASSERT_EQ(uploads.size(), c.uploads.size());
      for (size_t i = 1; i < uploads.size(); ++i) {
        // Equal bytes for the same block, other bytes for another.
        EXPECT_EQ(uploads[i] == uploads[i - 1], c.uploads[i] == c.uploads[i - 1]) << i;
      }
    } else {
      // The first block, then the second again and again until the two seconds are over (at
      // least twice however slow the machine: the pause between attempts is 20 ms), then the
      // device gives up on it and on the third.
      EXPECT_GE(uploads.size(), 3u);
      for (size_t i = 2; i < uploads.size(); ++i) EXPECT_EQ(uploads[i], uploads[1]) << i;
      EXPECT_NE(uploads[1], uploads[0]);
      EXPECT_EQ(counters.Errors().at(kErrorGaveUp), 1u);
    }
  }
}

}  // namespace
}  // namespace orbitrace::tools
