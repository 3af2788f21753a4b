#include "platform/HttpServer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orbitrace {

namespace {
// Bounds of one client: the time it may take to send its request or to read the answer, the
// request body it may send, and how long and how often a kept-alive connection is served.
constexpr time_t kIoTimeoutSec = 5;
constexpr size_t kMaxRequestBody = 4096;
constexpr time_t kKeepAliveSec = 5;
constexpr size_t kKeepAliveRequests = 10;
// Threads serving clients; a scrape is short, so two are plenty.
constexpr size_t kServerThreads = 2;
}  // namespace

struct HttpServer::Impl {
  httplib::Server server;
  std::thread listener;
  std::atomic<bool> ended{false};  // listen_after_bind() has returned
};

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() {
  Stop();
}

bool HttpServer::Start(const std::string& address, uint16_t port, const std::string& path,
                       const std::string& contentType, BodyMaker body, std::string& error) {
  Stop();
  auto impl = std::make_unique<Impl>();
  httplib::Server& s = impl->server;
  s.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  s.set_read_timeout(kIoTimeoutSec, 0);
  s.set_write_timeout(kIoTimeoutSec, 0);
  s.set_keep_alive_timeout(kKeepAliveSec);
  s.set_keep_alive_max_count(kKeepAliveRequests);
  s.set_payload_max_length(kMaxRequestBody);
  // The library's default adds SO_REUSEPORT, with which a second server on the same port would
  // start too and take a share of the scrapes: a port that is served already fails the start.
  s.set_socket_options([](int sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.Get(path,
        [body = std::move(body), contentType](const httplib::Request&, httplib::Response& res) {
          res.set_content(body(), contentType.c_str());
        });
  // A path that is served answers other methods with 405 instead of 404.
  const auto notAllowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "GET");
  };
  s.Post(path, notAllowed);
  s.Put(path, notAllowed);
  s.Delete(path, notAllowed);
  s.Patch(path, notAllowed);
  if (!s.bind_to_port(address, port)) {
    error = "cannot listen on " + address + ":" + std::to_string(port);
    return false;
  }
  Impl& i = *impl;
  i.listener = std::thread([&i] {
    i.server.listen_after_bind();
    i.ended = true;
  });
  // A stop only reaches a server that runs already: wait until it does (or has given up).
  while (!i.server.is_running() && !i.ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_ = std::move(impl);
  return true;
}

void HttpServer::Stop() {
  if (!impl_) return;
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
  impl_.reset();
}

}  // namespace orbitrace
