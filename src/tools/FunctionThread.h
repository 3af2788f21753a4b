// A tool's worker thread that runs one function (created suspended, as every Thread is).
#pragma once

#include <functional>
#include <utility>

#include "platform/Thread.h"

namespace orbitrace::tools {

class FunctionThread final : public Thread {
 public:
  explicit FunctionThread(std::function<void()> body)
      : Thread(ConnectionStackSize()), body_(std::move(body)) {}

 protected:
  void Execute() override { body_(); }

 private:
  std::function<void()> body_;
};

}  // namespace orbitrace::tools
