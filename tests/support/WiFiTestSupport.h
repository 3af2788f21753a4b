// Helpers for the WiFi protocol tests: request builders, an in-memory peer, and a scratch world
// with a fake device registry and a captured WiFi log.
#pragma once

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "FakeRegistry.h"
#include "TestSupport.h"
#include "core/ConnContext.h"
#include "core/Settings.h"
#include "logging/LogWriter.h"
#include "platform/FileSystem.h"
#include "platform/TextCodec.h"
#include "registry/DispPasswords.h"
#include "wifi/WiFiProtocol.h"
#include "wire/WiFiBytes.h"

namespace orbitrace::test {

// One request as a device would send it; unset lengths and checksum are computed.
struct WiFiMessage {
  uint8_t command = 64;
  uint32_t serial = 123456;
  std::string data;
  std::string password = kPassword;
  uint16_t headerLength = 22;
  std::optional<uint32_t> totalLength;
  std::optional<uint16_t> checksum;
  uint8_t commandHigh = 0;

  std::string Bytes() const {
    std::string out;
    AppendU32(out, totalLength.value_or(static_cast<uint32_t>(22 + data.size())));
    out.push_back(static_cast<char>(command));
    out.push_back(static_cast<char>(commandHigh));
    AppendU16(out, headerLength);
    AppendU16(out, checksum.value_or(WiFiChecksum(data.data(), data.size())));
    AppendU32(out, serial);
    std::string pw = password;
    pw.resize(8, ' ');
    out += pw;
    out += data;
    return out;
  }
};

// A message of `command` from `serial` carrying `data`.
inline WiFiMessage Msg(uint8_t command, uint32_t serial, std::string data = "") {
  WiFiMessage m;
  m.command = command;
  m.serial = serial;
  m.data = std::move(data);
  return m;
}

// `data` followed by its checksum as a little-endian trailer.
inline std::string WithTrailer(const std::string& data) {
  std::string out = data;
  AppendU16(out, WiFiChecksum(data.data(), data.size()));
  return out;
}

// `count` records of `size` bytes, each distinct: the record number `first + i` spelled out.
inline std::string Records(size_t count, size_t size, uint32_t first = 0) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    std::string rec(size, static_cast<char>('a' + (first + i) % 26));
    const std::string n = std::to_string(first + i);
    rec.replace(0, std::min(n.size(), size), n.substr(0, size));
    out += rec;
  }
  return out;
}

// The framed reply the server sends for `request` with `text`.
inline std::string Frame(const WiFiMessage& request, const std::string& text, bool checksum) {
  WiFiRequest r;
  r.command = request.command;
  r.serial = request.serial;
  std::string pw = request.password;
  pw.resize(8, ' ');
  std::memcpy(r.password.data(), pw.data(), 8);
  return BuildWiFiFrame(r, text, checksum);
}

// Identifies `serial` with `password` on the WiFi port again and again until the server accepts
// it; a failure carries the text of `serverOut`, the server's output.
inline ::testing::AssertionResult WaitUntilServed(uint16_t wifiPort, uint32_t serial,
                                                  const std::string& password,
                                                  const std::string& serverOut,
                                                  int timeoutMs = 30000) {
  LoopbackClient device(wifiPort, 10000);
  if (!device.connected())
    return ::testing::AssertionFailure() << "no WiFi port: " << ReadFile(serverOut);
  WiFiMessage identify = Msg(64, serial);
  identify.password = password;
  if (WaitUntil(
          [&] {
            return device.Send(identify.Bytes()) &&
                   device.Read(35) == Frame(identify, "DEVICE_ACCEPT", false);
          },
          timeoutMs))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "devices not served: " << ReadFile(serverOut);
}

// A peer in memory: records what is sent; `respond` may answer each send (the device's reply).
class MemoryLink : public IWiFiLink {
 public:
  void Send(const void* data, size_t size) override {
    const std::string bytes(static_cast<const char*>(data), size);
    sent += bytes;
    frames.push_back(bytes);
    if (respond) {
      if (auto reply = respond(bytes)) incoming.push_back(*reply);
    }
  }
  PollResult WaitReadable(uint32_t) override {
    return incoming.empty() ? PollResult::Timeout : PollResult::Ready;
  }
  long Receive(void* buffer, size_t size) override {
    if (incoming.empty()) return 0;
    std::string next = incoming.front();
    incoming.pop_front();
    const size_t n = std::min(size, next.size());
    std::memcpy(buffer, next.data(), n);
    return static_cast<long>(n);
  }
  OsError LastError() const override { return OsError(); }

  std::string sent;
  std::vector<std::string> frames;
  std::deque<std::string> incoming;
  std::function<std::optional<std::string>(const std::string&)> respond;
};

// Settings, clock, registry and a log writer in a scratch program folder, with the data folder
// "Data" inside it. The WiFi channel is written to WiFiLog.log at the detail level.
struct WiFiWorld {
  WiFiWorld() : registry(dir / "Data"), context(clock, registry), writer(settings.log, clock) {
    settings.ProgramDir = dir.path();
    settings.DataFolder = dir / "Data";
    settings.log.SetLogFolder(dir.path() + "/");
    settings.log.enableLogSplit = 0;
    settings.log.logLevel = 1;
    writer.CreateLogMutexes(UniqueIpcPrefix());
    clock.SetLocal(2024, 1, 3, 10, 30, 0);  // a Wednesday
  }

  // The WiFi records written so far, each as "LVL serial text".
  std::vector<std::string> Log() {
    writer.FlushPass();
    std::vector<std::string> out;
    std::istringstream in(Cp1251ToUtf8(ReadFile(dir / "WiFiLog.log")));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::vector<std::string> parts;
      std::string part;
      std::istringstream fields(line);
      while (std::getline(fields, part, '\t')) parts.push_back(part);
      if (parts.size() < 4) continue;
      const std::string level = parts[0].substr(parts[0].size() - 4, 3);
      const std::string serial = parts[2].substr(parts[2].find(':') + 1);
      std::string text = parts[3];
      for (size_t i = 4; i < parts.size(); ++i) text += "\t" + parts[i];
      out.push_back(level + " " + std::to_string(std::stoul(serial)) + " " + text);
    }
    return out;
  }
  bool LogHas(const std::string& record) {
    const auto lines = Log();
    return std::find(lines.begin(), lines.end(), record) != lines.end();
  }

  std::string DevicePath(uint32_t serial, const std::string& name) const {
    char folder[16];
    std::snprintf(folder, sizeof folder, "%07u", serial);
    return dir.path() + "/Data/" + folder + "/" + name;
  }

  ScratchDir dir;
  Settings settings;
  FakeClock clock;
  FakeRegistry registry;
  ConnContext context;
  LogWriter writer;
};

}  // namespace orbitrace::test
