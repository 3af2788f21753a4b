// A small HTTP server that answers GET on one path with a text made at each request, on its own
// threads, so that a slow or hostile client never holds up the caller. Requests are bounded in
// size and in time; every other path gets 404.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orbitrace {

class HttpServer {
 public:
  // Makes the body of one answer; called on the server's threads.
  using BodyMaker = std::function<std::string()>;

  HttpServer();
  // Stops the server if it runs.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `address` (an IPv4 address) and `port` and serves GET `path` with the text of
  // `body` as `contentType`. False with the reason in `error` when the address and port cannot
  // be served (held by another program, or on Windows not reserved for this account).
  bool Start(const std::string& address, uint16_t port, const std::string& path,
             const std::string& contentType, BodyMaker body, std::string& error);
  // Stops serving and waits for the server's threads. Safe to call when not started.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbitrace
