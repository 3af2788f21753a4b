// A connection served on a thread of its own, as the tests drive one: created suspended on an
// OS thread of the context's pool, stopped with Terminate() and waited for with WaitFor().
#pragma once

#include <utility>

#include "core/ConnContext.h"
#include "core/Settings.h"
#include "logging/LogWriter.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

namespace orbitrace::test {

template <typename Connection>
class ConnectionThread : public Thread {
 public:
  // The connection's own arguments after the context follow `context`.
  template <typename... More>
  ConnectionThread(Socket socket, LogWriter& log, const Settings& settings, ConnContext& context,
                   More&&... more)
      : Thread(context.threads, ConnectionStackSize()),
        connection_(std::move(socket), log, settings, context, *this, std::forward<More>(more)...) {
  }

 protected:
  void Execute() override { connection_.Run(); }

 private:
  Connection connection_;
};

}  // namespace orbitrace::test
