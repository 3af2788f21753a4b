#include "platform/HttpServer.h"

#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/OsError.h"
#include "platform/win32/WinApi.h"

#include <http.h>

namespace orbitrace {

namespace {

// The same bounds as the Linux server's, where the system's HTTP stack lets this program set
// them: the time a client may take to send its request (head and body) or to stay idle between
// two requests, and the request body it may announce.
constexpr USHORT kIoTimeoutSec = 5;
constexpr ULONGLONG kMaxRequestBody = 4096;
// Threads receiving requests; a scrape is short, so two are plenty.
constexpr size_t kServerThreads = 2;
// The first buffer for a request's head; a longer head (up to the system's own limit on request
// heads, 16 KiB unless an administrator changed it) is received again into a larger one.
constexpr size_t kRequestBufferBytes = 8192;

const HTTPAPI_VERSION kApiVersion = HTTPAPI_VERSION_2;

std::string ErrorText(ULONG code) {
  return OsError::FromCode(static_cast<int>(code)).Text() + " (error " + std::to_string(code) + ")";
}

// Why the URL could not be added, in the words an operator acts on.
std::string AddUrlFailure(ULONG code, uint16_t port) {
  const OsError error = OsError::FromCode(static_cast<int>(code));
  std::string why;
  if (code == ERROR_ACCESS_DENIED) {
    why =
        "this account may not serve the port without a URL reservation (netsh http add urlacl "
        "url=http://+:" +
        std::to_string(port) + "/ user=<account>): ";
  } else if (error.IsFileExists()) {
    why = "this address and port are served already: ";
  } else if (error.IsSharingConflict()) {
    why = "another program holds the port: ";
  }
  return why + ErrorText(code);
}

// The verbs a request may name, as the answer treats them.
enum class Verb { Read, Write, Options, Other };

Verb VerbOf(const HTTP_REQUEST& request) {
  switch (request.Verb) {
    case HttpVerbGET:
    case HttpVerbHEAD:
      return Verb::Read;
    case HttpVerbPOST:
    case HttpVerbPUT:
    case HttpVerbDELETE:
      return Verb::Write;
    case HttpVerbOPTIONS:
      return Verb::Options;
    case HttpVerbUnknown:
      // The system names no PATCH verb of its own.
      if (request.pUnknownVerb != nullptr &&
          std::string_view(request.pUnknownVerb, request.UnknownVerbLength) == "PATCH") {
        return Verb::Write;
      }
      return Verb::Other;
    default:
      return Verb::Other;
  }
}

// The body length the request announces; 0 when it announces none.
ULONGLONG AnnouncedBodyLength(const HTTP_REQUEST& request) {
  const HTTP_KNOWN_HEADER& h = request.Headers.KnownHeaders[HttpHeaderContentLength];
  if (h.pRawValue == nullptr) return 0;
  ULONGLONG n = 0;
  for (USHORT i = 0; i < h.RawValueLength; ++i) {
    const char c = h.pRawValue[i];
    if (c < '0' || c > '9') return 0;  // the system refuses such a request before it gets here
    if (n > kMaxRequestBody) return n;
    n = n * 10 + static_cast<ULONGLONG>(c - '0');
  }
  return n;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path the client asked for, from the request line as sent, its %XX escapes decoded. The
// system's own decoded ("cooked") path is not used: Wine leaves its escapes in.
std::string RequestPath(const HTTP_REQUEST& request) {
  std::string_view raw(request.pRawUrl != nullptr ? request.pRawUrl : "", request.RawUrlLength);
  if (!raw.empty() && raw.front() != '/') {
    // "http://host:port/path": the path starts at the first slash after the host.
    const size_t scheme = raw.find("://");
    const size_t slash = raw.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    raw = slash == std::string_view::npos ? std::string_view("/") : raw.substr(slash);
  }
  raw = raw.substr(0, raw.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < raw.size(); ++i) {
    int high = 0;
    int low = 0;
    if (raw[i] == '%' && i + 2 < raw.size() && (high = HexDigit(raw[i + 1])) >= 0 &&
        (low = HexDigit(raw[i + 2])) >= 0) {
      path += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      path += raw[i];
    }
  }
  return path;
}

}  // namespace

struct HttpServer::Impl {
  std::string path;
  std::string contentType;
  BodyMaker body;

  bool initialized = false;
  HTTP_SERVER_SESSION_ID session = HTTP_NULL_ID;
  HTTP_URL_GROUP_ID group = HTTP_NULL_ID;
  HANDLE queue = nullptr;
  // Set when the server stops: the threads cancel the receive they wait for and end.
  HANDLE stop = nullptr;
  std::vector<std::thread> threads;

  ~Impl();
  // Opens the session, the URL group and the request queue for `url`; false with the reason.
  bool Open(const std::wstring& url, uint16_t port, std::string& error);
  // Receives and answers requests until the server stops.
  void Serve();
  // The next request, in `buffer` (grown for a long head); false when the server stops or the
  // queue fails.
  bool Receive(std::vector<ULONGLONG>& buffer, HANDLE done);
  void Answer(const HTTP_REQUEST& request);
};

HttpServer::Impl::~Impl() {
  if (stop != nullptr) SetEvent(stop);
  for (std::thread& t : threads) t.join();
  if (group != HTTP_NULL_ID) HttpCloseUrlGroup(group);
  if (session != HTTP_NULL_ID) HttpCloseServerSession(session);
  if (queue != nullptr) HttpCloseRequestQueue(queue);
  if (initialized) HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
  if (stop != nullptr) CloseHandle(stop);
}

bool HttpServer::Impl::Open(const std::wstring& url, uint16_t port, std::string& error) {
  stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) {
    error = "cannot create an event: " + OsError::Capture().Text();
    return false;
  }
  ULONG rc = HttpInitialize(kApiVersion, HTTP_INITIALIZE_SERVER, nullptr);
  if (rc != NO_ERROR) {
    error = "the HTTP Server API cannot be used: " + ErrorText(rc);
    return false;
  }
  initialized = true;
  rc = HttpCreateServerSession(kApiVersion, &session, 0);
  if (rc == NO_ERROR) rc = HttpCreateUrlGroup(session, &group, 0);
  if (rc == NO_ERROR) rc = HttpCreateRequestQueue(kApiVersion, nullptr, nullptr, 0, &queue);
  if (rc == NO_ERROR) {
    HTTP_BINDING_INFO binding{};
    binding.Flags.Present = 1;
    binding.RequestQueueHandle = queue;
    rc = HttpSetUrlGroupProperty(group, HttpServerBindingProperty, &binding, sizeof binding);
  }
  if (rc != NO_ERROR) {
    error = "cannot set up an HTTP request queue: " + ErrorText(rc);
    return false;
  }
  // The system's defaults give a client two minutes for each step. A system that cannot take
  // the shorter bounds (Wine does not implement the property) serves with its defaults.
  HTTP_TIMEOUT_LIMIT_INFO timeouts{};
  timeouts.Flags.Present = 1;
  timeouts.EntityBody = kIoTimeoutSec;
  timeouts.DrainEntityBody = kIoTimeoutSec;
  timeouts.RequestQueue = kIoTimeoutSec;
  timeouts.IdleConnection = kIoTimeoutSec;
  timeouts.HeaderWait = kIoTimeoutSec;
  HttpSetUrlGroupProperty(group, HttpServerTimeoutsProperty, &timeouts, sizeof timeouts);

  rc = HttpAddUrlToUrlGroup(group, url.c_str(), 0, 0);
  if (rc != NO_ERROR) {
    error = "cannot listen on " + win32::Narrow(url) + ": " + AddUrlFailure(rc, port);
    return false;
  }
  return true;
}

void HttpServer::Impl::Serve() {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr) return;
  // HTTP_REQUEST holds pointers: the buffer is kept aligned for them.
  std::vector<ULONGLONG> buffer;
  for (;;) {
    if (buffer.size() * sizeof(ULONGLONG) != kRequestBufferBytes) {
      buffer.assign(kRequestBufferBytes / sizeof(ULONGLONG), 0);
    }
    if (!Receive(buffer, done)) break;
    Answer(*reinterpret_cast<const HTTP_REQUEST*>(buffer.data()));
  }
  CloseHandle(done);
}

bool HttpServer::Impl::Receive(std::vector<ULONGLONG>& buffer, HANDLE done) {
  HTTP_REQUEST_ID id = HTTP_NULL_ID;
  for (;;) {
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return false;
    auto* request = reinterpret_cast<HTTP_REQUEST*>(buffer.data());
    const auto size = static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG));
    // Overlapped, so that a stop can cancel the wait: the queue's own shutdown call is missing
    // from Wine.
    OVERLAPPED ov{};
    ov.hEvent = done;
    ResetEvent(done);
    ULONG rc = HttpReceiveHttpRequest(queue, id, 0, request, size, nullptr, &ov);
    if (rc == ERROR_IO_PENDING) {
      const HANDLE events[] = {stop, done};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
        CancelIoEx(queue, &ov);
      }
      // The receive writes into `ov` and `buffer` until it is over, cancelled or not.
      DWORD bytes = 0;
      rc = GetOverlappedResult(queue, &ov, &bytes, TRUE) ? NO_ERROR : GetLastError();
    }
    if (rc == NO_ERROR) return WaitForSingleObject(stop, 0) != WAIT_OBJECT_0;
    if (rc == ERROR_MORE_DATA) {
      // The same request again, into a buffer twice as large; the system keeps request heads
      // to 16 KiB unless an administrator allows more.
      id = request->RequestId;
      buffer.assign(buffer.size() * 2, 0);
      continue;
    }
    // A client that left while its long head was being received drops its request.
    if (rc == ERROR_CONNECTION_INVALID && id != HTTP_NULL_ID) {
      id = HTTP_NULL_ID;
      continue;
    }
    return false;
  }
}

void HttpServer::Impl::Answer(const HTTP_REQUEST& request) {
  HTTP_RESPONSE response{};
  const auto set = [&response](USHORT status, const char* reason) {
    response.StatusCode = status;
    response.pReason = reason;
    response.ReasonLength = static_cast<USHORT>(std::strlen(reason));
  };
  const auto header = [&response](HTTP_HEADER_ID id, std::string_view value) {
    response.Headers.KnownHeaders[id].pRawValue = value.data();
    response.Headers.KnownHeaders[id].RawValueLength = static_cast<USHORT>(value.size());
  };

  const Verb verb = VerbOf(request);
  const bool onPath = RequestPath(request) == path;
  std::string text;
  std::string length;
  HTTP_DATA_CHUNK chunk{};
  if (verb == Verb::Other) {
    set(400, "Bad Request");
  } else if (verb == Verb::Write && AnnouncedBodyLength(request) > kMaxRequestBody) {
    set(413, "Payload Too Large");
  } else if (!onPath || verb == Verb::Options) {
    set(404, "Not Found");
  } else if (verb == Verb::Write) {
    set(405, "Method Not Allowed");
    header(HttpHeaderAllow, "GET");
  } else {
    try {
      text = body();
      set(200, "OK");
      header(HttpHeaderContentType, contentType);
    } catch (const std::exception&) {
      text.clear();
      set(500, "Internal Server Error");
    }
  }
  if (request.Verb == HttpVerbHEAD) {
    // The head of the answer to GET: its length, without the body.
    length = std::to_string(text.size());
    header(HttpHeaderContentLength, length);
  } else if (!text.empty()) {
    chunk.DataChunkType = HttpDataChunkFromMemory;
    chunk.FromMemory.pBuffer = text.data();
    chunk.FromMemory.BufferLength = static_cast<ULONG>(text.size());
    response.EntityChunkCount = 1;
    response.pEntityChunks = &chunk;
  }
  ULONG sent = 0;
  // A client that has left fails the send; there is nobody to tell.
  HttpSendHttpResponse(queue, request.RequestId, 0, &response, nullptr, &sent, nullptr, 0, nullptr,
                       nullptr);
}

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() {
  Stop();
}

bool HttpServer::Start(const std::string& address, uint16_t port, const std::string& path,
                       const std::string& contentType, BodyMaker body, std::string& error) {
  Stop();
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->contentType = contentType;
  impl->body = std::move(body);
  // The whole namespace of the port, so that other paths reach this program (and get 404)
  // instead of the system's own answer; "+" takes every address of the machine.
  const std::string host = address == "0.0.0.0" ? "+" : address;
  const std::wstring url = win32::Widen("http://" + host + ":" + std::to_string(port) + "/");
  if (!impl->Open(url, port, error)) return false;
  Impl& i = *impl;
  try {
    for (size_t n = 0; n < kServerThreads; ++n) i.threads.emplace_back([&i] { i.Serve(); });
  } catch (const std::system_error& e) {
    error = std::string("cannot start the HTTP server's threads: ") + e.what();
    return false;  // the Impl's destructor ends the threads that did start
  }
  impl_ = std::move(impl);
  return true;
}

void HttpServer::Stop() {
  impl_.reset();
}

}  // namespace orbitrace
