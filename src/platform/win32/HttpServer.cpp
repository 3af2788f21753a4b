#include "platform/HttpServer.h"

namespace orbitrace {

// The Windows build has no HTTP server library: the metrics are read over the control pipe
// there.
struct HttpServer::Impl {};

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() = default;

bool HttpServer::Start(const std::string&, uint16_t, const std::string&, const std::string&,
                       BodyMaker, std::string& error) {
  error = "metrics are not available in this build";
  return false;
}

void HttpServer::Stop() {}

}  // namespace orbitrace
