#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DispTestSupport.h"
#include "HttpExchange.h"
#include "TestSupport.h"
#include "WiFiTestSupport.h"
#include "platform/Socket.h"

namespace orbitrace::test {
namespace {

// The server with its metrics endpoint on a free port; known traffic on its two ports is then
// read back from GET /metrics and from `status --metrics`.
class MetricsIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispPort = FreeTcpPort();
    wifiPort = FreeTcpPort();
    metricsPort = FreeTcpPort();
    ASSERT_NO_FATAL_FAILURE(BeforeStart());
    WritePortsConfig(dir.path(), dispPort, wifiPort);
    const std::string ini = ReadFile(dir / "OrbitraceServer.ini");
    WriteFile(dir / "OrbitraceServer.ini",
              "[COMMON]\r\nMetricsPort=" + std::to_string(metricsPort) + "\r\n" + ini.substr(10));
    ASSERT_TRUE(server.StartAnswering(dir.path())) << ReadFile(dir / "server.out");
  }
  void TearDown() override {
    if (server.pid() <= 0) return;
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(10000), 0) << ReadFile(dir / "server.out");
  }

  virtual void BeforeStart() {}

  // One HTTP/1.0 request to the metrics port: the answer, head and body.
  std::string Http(const std::string& requestLine) const {
    return HttpExchange(metricsPort, requestLine);
  }
  // The metrics text, from HTTP.
  std::string Scrape() const {
    const std::string answer = Http("GET /metrics HTTP/1.0");
    const size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
  }
  // Waits until every sample line of `lines` is in the metrics text (a count goes up just after
  // the reply it counts has been sent).
  ::testing::AssertionResult MetricsShow(const std::vector<std::string>& lines) const {
    std::string text;
    const bool all = WaitUntil(
        [&] {
          text = Scrape();
          std::set<std::string_view> shown;
          for (size_t at = 0, end; at < text.size(); at = end + 1) {
            end = std::min(text.find('\n', at), text.size());
            shown.insert(std::string_view(text).substr(at, end - at));
          }
          return std::all_of(lines.begin(), lines.end(),
                             [&](const std::string& line) { return shown.count(line) > 0; });
        },
        5000);
    if (all) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "metrics were:" << text;
  }

  ScratchDir dir;
  ServerProcess server;
  uint16_t dispPort = 0;
  uint16_t wifiPort = 0;
  uint16_t metricsPort = 0;
};

TEST_F(MetricsIntegrationTest, CountsTheTrafficOfBothPorts) {
  // WiFi: the device list is still empty, so an identification is refused as not served; a
  // named file with a wrong checksum gets no answer; a header of the wrong length ends its
  // connection.
  {
    LoopbackClient device(wifiPort, 5000);
    const WiFiMessage identify = Msg(64, 123456);
    ASSERT_TRUE(device.Send(identify.Bytes()));
    EXPECT_EQ(device.Read(35), Frame(identify, "DEVICE_REJECT", false));
    WiFiMessage named = Msg(65, 123456, std::string("030124bin\0", 10) + "x");
    named.checksum = 1;
    ASSERT_TRUE(device.Send(named.Bytes()));
    EXPECT_TRUE(device.Quiet(300));
  }
  {
    LoopbackClient device(wifiPort, 5000);
    WiFiMessage bad = Msg(64, 123456);
    bad.headerLength = 23;
    ASSERT_TRUE(device.Send(bad.Bytes()));
    EXPECT_TRUE(device.ClosedByPeer());
  }
  // Dispatcher: a data list request with one element served and one with a wrong password.
  const std::string folder = dir / "Data/0000123";
  ForceDirectories(folder);
  WriteFile(folder + "/password.txt", "secret");
  WriteFile(folder + "/0000123-100301.sbin", std::string(32, 'a'));
  {
    LoopbackClient dispatcher(dispPort, 5000);
    ASSERT_TRUE(dispatcher.Send(Request(1, {DataElement(123, Pw("secret  "), "??????", 0),
                                            DataElement(123, Pw("wrong   "), "??????", 0)})));
    EXPECT_EQ(dispatcher.ReadAll().size(), 34u);  // header and one descriptor
  }

  EXPECT_TRUE(MetricsShow({
      R"(orbitrace_connections_accepted_total{port="wifi"} 2)",
      R"(orbitrace_connections_accepted_total{port="dispatcher"} 1)",
      R"(orbitrace_connections_open{port="wifi"} 0)",
      R"(orbitrace_connections_open{port="dispatcher"} 0)",
      R"(orbitrace_wifi_messages_total{command="identify"} 1)",
      R"(orbitrace_wifi_messages_total{command="named_file"} 1)",
      R"(orbitrace_wifi_rejects_total{reason="not_served"} 2)",
      R"(orbitrace_wifi_rejects_total{reason="checksum"} 1)",
      R"(orbitrace_wifi_rejects_total{reason="header"} 1)",
      "orbitrace_wifi_acknowledgements_total 0",
      "orbitrace_wifi_stored_bytes_total 0",
      R"(orbitrace_dispatcher_requests_total{type="data_list"} 1)",
      R"(orbitrace_dispatcher_elements_refused_total{check="bad_password"} 1)",
      "orbitrace_dispatcher_answer_bytes_total 34",
  }));

  // The control socket gives the same text.
  const CommandResult status = RunServerCommand("status --metrics");
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("# TYPE orbitrace_wifi_rejects_total counter\n"), std::string::npos);
  EXPECT_NE(status.out.find("\norbitrace_dispatcher_answer_bytes_total 34\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\nprocess_resident_memory_bytes "), std::string::npos);
  // The version query is unchanged.
  EXPECT_EQ(RunServerCommand("status").out.rfind("OrbitraceServer ", 0), 0u);
}

TEST_F(MetricsIntegrationTest, ServesOnlyGetMetrics) {
  const std::string ok = Http("GET /metrics HTTP/1.0");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << ok;
  EXPECT_NE(ok.find("\r\n\r\n# HELP "), std::string::npos);
  EXPECT_EQ(Http("GET /other HTTP/1.0").rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(Http("GET /metrics/x HTTP/1.0").rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(Http("POST /metrics HTTP/1.0\r\nContent-Length: 0").rfind("HTTP/1.1 405 ", 0), 0u);
  const std::vector<std::string> journal = JournalLines(dir.path());
  EXPECT_NE(
      std::find(journal.begin(), journal.end(),
                "Метрики доступны на http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"),
      journal.end());
}

// The metrics port held by another program when the server starts.
class MetricsPortHeldTest : public MetricsIntegrationTest {
 protected:
  void BeforeStart() override { ASSERT_EQ(holder.OpenTcp(metricsPort), ListenResult::Ok); }
  ListeningSocket holder;
};

TEST_F(MetricsPortHeldTest, JournalsWhyAndServesTheCountersOverTheControlSocket) {
  const std::string failed =
      "Не удалось открыть метрики на 127.0.0.1:" + std::to_string(metricsPort) + ": ";
  std::string line;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& l : JournalLines(dir.path())) {
          if (l.rfind(failed, 0) == 0) line = l;
        }
        return !line.empty();
      },
      5000))
      << ReadFile(dir / "server.out");
  EXPECT_NE(line.find(std::to_string(metricsPort), failed.size()), std::string::npos) << line;
  if (ServerIsWindowsExe()) {
    EXPECT_NE(line.find("another program holds the port"), std::string::npos) << line;
  }
  const CommandResult status = RunServerCommand("status --metrics");
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("\norbitrace_dispatcher_answer_bytes_total 0\n"), std::string::npos)
      << status.out;
}

}  // namespace
}  // namespace orbitrace::test
