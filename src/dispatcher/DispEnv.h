// What the dispatcher request checks and handlers of one connection work with: the log writer
// and the thread ID their lines go under, the settings (data folder and the rest) and the
// connection context (clock, device registry).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/ConnContext.h"
#include "core/Settings.h"
#include "logging/LogWriter.h"
#include "wire/DeviceNames.h"

namespace orbitrace {

// Sends one whole answer on the connection; false unless every byte was accepted.
using AnswerSender = std::function<bool(const uint8_t* data, size_t size)>;

struct DispEnv {
  LogWriter& log;
  const Settings& settings;
  ConnContext& context;
  uint32_t threadId = 0;
  // The connection's standing with the password penalties; null: checks are not guarded.
  GuardedConnection* guard = nullptr;

  void Log(int level, std::string_view text) const { log.AddDispRecord(threadId, level, text); }
  // A line formatted with printf rules.
  void Logf(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  // "Исключение в <where>" directly followed by the exception's message, always written.
  void LogException(std::string_view where, const char* message) const;

  // The device folder of `serial`: the data folder and the serial as seven digits. Empty when
  // the serial is outside 1..9999999 or no data folder is configured, so that such a request
  // never reaches a path.
  std::string DeviceFolder(uint32_t serial) const;
};

}  // namespace orbitrace
