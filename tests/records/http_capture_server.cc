/*
 * Runs a loopback HTTP server on one background thread. The thread polls a wake pipe, the
 * listening socket and every client, and buffers each client's bytes until parseRequest finds a
 * full head plus its Content-Length body. It then stores the request under the shared mutex, both
 * in the all-time list and in the unread queue. Test threads read these through nextRequest, which
 * waits on the condition variable, and through the locked counters. While holding is set, finished
 * requests stay open and unanswered; release() clears the flag and writes to the pipe so the loop
 * answers them on its next pass.
 */
#include "http_capture_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <list>

namespace kestrune::testing {
namespace {

// Each char is cast to unsigned char before std::tolower, because passing a negative char (a byte
// above 0x7f) to tolower is undefined.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Strips spaces and tabs at both ends, plus a trailing carriage return. Text made only of blanks
// gives an empty string.
std::string trimmed(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t\r");
  return start == std::string::npos ? std::string() : text.substr(start, end - start + 1);
}

// A whole request in `buffer`, when one has arrived.
std::optional<CapturedRequest> parseRequest(const std::string& buffer) {
  // Until the blank line that ends the head has arrived, the result is empty, so a partial read
  // simply waits for more bytes.
  size_t headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string::npos)
    return std::nullopt;
  CapturedRequest request;
  // A CRLF is sure to exist here because headEnd was found. The request line splits at its first
  // two spaces, so "POST /hook HTTP/1.1" gives method "POST" and target "/hook".
  size_t lineEnd = buffer.find("\r\n");
  std::string requestLine = buffer.substr(0, lineEnd);
  size_t firstSpace = requestLine.find(' ');
  size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  // Walks the header lines between the request line and headEnd. A line without a colon keeps the
  // whole line as its name, with an empty value.
  size_t at = lineEnd + 2;
  size_t contentLength = 0;
  while (at < headEnd) {
    size_t end = buffer.find("\r\n", at);
    std::string line = buffer.substr(at, end - at);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : trimmed(line.substr(colon + 1));
    // The name is compared case-insensitively. A repeated Content-Length overwrites the earlier
    // one, so the last copy sets the body length, while every copy stays in headers.
    if (lowercased(name) == "content-length")
      contentLength = std::stoul(value);
    request.headers.emplace_back(name, value);
    at = end + 2;
  }
  // The body starts after the four-byte blank line. For example, a head ending at index 100 with
  // Content-Length 5 needs at least 109 buffered bytes; with fewer, the code waits. Bytes past the
  // body are not part of the request.
  size_t bodyStart = headEnd + 4;
  if (buffer.size() < bodyStart + contentLength)
    return std::nullopt;
  request.body = buffer.substr(bodyStart, contentLength);
  return request;
}

// MSG_NOSIGNAL makes a send to a peer that already closed return an error instead of raising
// SIGPIPE. Shutting down the write side marks the end of the response before run() closes the
// descriptor.
void answer(int fd, const std::string& response) {
  ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

// Both sides are case-folded before comparing. Values come back in received order, and the result
// is empty when the header is absent.
std::vector<std::string> CapturedRequest::headerValues(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (lowercased(key) == lowercased(name))
      values.push_back(value);
  }
  return values;
}

HttpCaptureServer::HttpCaptureServer(bool holding, std::string response)
    : holding(holding), response(std::move(response)) {
  // The zeroed address leaves sin_port at 0, so the kernel picks a free port. getsockname then
  // reads that port back into listenPort.
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listenFd, 512);
  socklen_t length = sizeof address;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
  listenPort = ntohs(address.sin_port);
  ::pipe2(wakeFds, O_CLOEXEC);
  server = std::thread([this] { run(); });
}

// stopping is set under the lock, then the pipe is written so poll returns at once instead of
// after its one-second timeout. The join must come before closing the descriptors the thread still
// polls.
HttpCaptureServer::~HttpCaptureServer() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  wake();
  server.join();
  ::close(listenFd);
  ::close(wakeFds[0]);
  ::close(wakeFds[1]);
}

std::string HttpCaptureServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(listenPort) + path;
}

// The write result is ignored: if the pipe is full, bytes are already pending, so poll will report
// it readable anyway.
void HttpCaptureServer::wake() {
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wakeFds[1], &byte, 1);
}

// The predicate form returns at once for a request stored before the call and ignores spurious
// wakeups. Popping the front hands out each request once, while allRequests() still lists it.
std::optional<CapturedRequest> HttpCaptureServer::nextRequest(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock);
  if (!arrived.wait_for(guard, timeout, [this] { return !unread.empty(); }))
    return std::nullopt;
  CapturedRequest request = std::move(unread.front());
  unread.pop_front();
  return request;
}

std::vector<CapturedRequest> HttpCaptureServer::allRequests() {
  std::lock_guard<std::mutex> guard(lock);
  return everything;
}

size_t HttpCaptureServer::connectionCount() {
  std::lock_guard<std::mutex> guard(lock);
  return connections;
}

// held counts requests that were read completely and whose connection is still open.
size_t HttpCaptureServer::heldCount() {
  std::lock_guard<std::mutex> guard(lock);
  return held;
}

// Only the flag changes here. run() copies it into holdNow once per pass, and the wake byte makes
// that pass happen now.
void HttpCaptureServer::release() {
  {
    std::lock_guard<std::mutex> guard(lock);
    holding = false;
  }
  wake();
}

void HttpCaptureServer::run() {
  std::list<Client> clients;
  while (true) {
    // The poll list is rebuilt every pass: index 0 is the wake pipe, index 1 the listener, and
    // clients follow from index 2 in list order.
    std::vector<pollfd> polled{{wakeFds[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
    for (const Client& client : clients)
      polled.push_back({client.fd, POLLIN, 0});
    // The 1000 ms timeout makes the loop check stopping at least once a second even without a wake
    // byte. Any poll error other than EINTR ends the loop.
    if (::poll(polled.data(), polled.size(), 1000) < 0 && errno != EINTR)
      break;

    // The snapshot is taken after poll, so a release() made during the wait takes effect on this
    // same pass.
    bool holdNow;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (stopping)
        break;
      holdNow = holding;
    }
    if (polled[0].revents & POLLIN) {
      char drain[64];
      [[maybe_unused]] ssize_t ignored = ::read(wakeFds[0], drain, sizeof drain);
    }
    if (polled[1].revents & POLLIN) {
      // A client accepted here goes to the end of the list but has no pollfd this pass; the index
      // and fd checks below keep it from being read until the next pass.
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        clients.push_back(Client{fd, "", false});
        std::lock_guard<std::mutex> guard(lock);
        ++connections;
      }
    }
    size_t index = 2;
    // index advances once for every client that was in the list when polling began. Because erase
    // returns the following element, index stays aligned with polled.
    for (auto it = clients.begin(); it != clients.end();) {
      bool readable = index < polled.size() && polled[index].fd == it->fd &&
                      (polled[index].revents & (POLLIN | POLLHUP | POLLERR));
      ++index;
      bool closed = false;
      if (readable) {
        char buffer[65536];
        // POLLHUP and POLLERR also lead to recv, where a return of 0 or less marks the client
        // closed.
        ssize_t n = ::recv(it->fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          closed = true;
        } else if (!it->complete) {
          it->buffer.append(buffer, static_cast<size_t>(n));
          // The whole buffer is parsed again after each read. Setting complete stops further
          // appends and parsing.
          if (std::optional<CapturedRequest> request = parseRequest(it->buffer)) {
            it->complete = true;
            std::lock_guard<std::mutex> guard(lock);
            everything.push_back(*request);
            unread.push_back(std::move(*request));
            ++held;
            arrived.notify_all();
          }
        }
      }
      // This runs even when nothing was readable, so held clients get answered on the first pass
      // after release().
      if (it->complete && !holdNow && !closed) {
        answer(it->fd, response);
        closed = true;
      }
      if (closed) {
        // Answering and a peer hang-up both take a complete request out of held. The check keeps
        // the unsigned count from wrapping below zero.
        if (it->complete) {
          std::lock_guard<std::mutex> guard(lock);
          if (held > 0)
            --held;
        }
        ::close(it->fd);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Clients still open when the loop ends are closed without an answer.
  for (const Client& client : clients)
    ::close(client.fd);
}

}  // namespace kestrune::testing
