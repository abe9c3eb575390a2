#ifndef KESTRUNE_TESTS_RECORDS_HTTP_CAPTURE_SERVER_H_
#define KESTRUNE_TESTS_RECORDS_HTTP_CAPTURE_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::testing {

using namespace std::chrono_literals;

// One HTTP request as the server read it.
struct CapturedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // Every value of the header `name` (case-insensitive).
  std::vector<std::string> headerValues(const std::string& name) const;
};

// A small HTTP/1.1 server on 127.0.0.1 that records every request it reads (head plus a
// Content-Length body). It either answers each request at once with `response` (by default
// "200 OK" with the body "ok") and closes, or, while holding, keeps every connection open
// without an answer until release().
class HttpCaptureServer {
 public:
  static constexpr const char kOkResponse[] =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

  explicit HttpCaptureServer(bool holding = false, std::string response = kOkResponse);
  ~HttpCaptureServer();
  HttpCaptureServer(const HttpCaptureServer&) = delete;
  HttpCaptureServer& operator=(const HttpCaptureServer&) = delete;

  int port() const { return listenPort; }
  std::string url(const std::string& path = "/hook") const;

  // The next request read (in arrival order), or nothing after `timeout`.
  std::optional<CapturedRequest> nextRequest(std::chrono::milliseconds timeout = 10s);
  // Every request read so far, including those already returned by nextRequest().
  std::vector<CapturedRequest> allRequests();
  // Connections accepted so far.
  size_t connectionCount();
  // Requests read and not answered yet.
  size_t heldCount();

  // Answers every held request and every later one at once.
  void release();

 private:
  struct Client {
    int fd;
    std::string buffer;
    bool complete = false;  // its request has been read
  };

  void run();
  void wake();

  int listenFd = -1;
  int wakeFds[2] = {-1, -1};
  int listenPort = 0;
  std::mutex lock;
  std::condition_variable arrived;
  bool holding;
  std::string response;
  bool stopping = false;
  size_t connections = 0;
  size_t held = 0;
  std::vector<CapturedRequest> everything;
  std::deque<CapturedRequest> unread;
  std::thread server;
};

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_RECORDS_HTTP_CAPTURE_SERVER_H_
