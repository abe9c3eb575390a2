/*
 * Runs a TLS server on a private asio io_context thread, which test code on other threads inspects
 * and drives through a shared State. Each accepted socket goes through a server handshake. Only
 * sockets that complete it enter `connections`, in completion order, and that order is what the
 * index arguments refer to. Each read appends to the connection's buffer, counts complete
 * Content-Length-framed requests and queues one copy of the current response per newly completed
 * request. Fields that test threads read are guarded by `lock` and signalled through `changed`.
 * Socket work asked for by test threads is posted to the io thread.
 */
#include "support/test_upstream.h"

#include <strings.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestrune::testing {

// Walks requests from the front. For each one it finds the blank line ending the head, scans the
// header lines for Content-Length (case-insensitive), and counts the request only when the whole
// body is present. For "GET / HTTP/1.1\r\n\r\nPOST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", the
// first request ends at byte 18 and counts. The second needs 5 body bytes but has 2, so the result
// is 1.
size_t countCompleteRequests(const std::string& bytes) {
  size_t count = 0;
  size_t offset = 0;
  while (true) {
    size_t headEnd = bytes.find("\r\n\r\n", offset);
    if (headEnd == std::string::npos)
      return count;
    size_t length = 0;
    // The scan starts at the end of the request line, so that line is never taken for a header.
    // Each field is the text between two CRLFs.
    size_t line = bytes.find("\r\n", offset);
    while (line != std::string::npos && line < headEnd) {
      size_t next = bytes.find("\r\n", line + 2);
      std::string field = bytes.substr(line + 2, next - line - 2);
      if (strncasecmp(field.c_str(), "content-length:", 15) == 0) {
        // A later Content-Length line overrides an earlier one. A value that is not a number makes
        // stoul throw std::invalid_argument.
        length = std::stoul(field.substr(15));
      }
      line = next;
    }
    size_t end = headEnd + 4 + length;
    if (end > bytes.size())
      return count;
    ++count;
    offset = end;
  }
}

// Handlers capture shared_from_this(), which keeps the state alive until the io thread stops, even
// while the TestUpstream is being destroyed.
struct TestUpstream::State : std::enable_shared_from_this<TestUpstream::State> {
  struct Connection {
    explicit Connection(asio::ip::tcp::socket socket, asio::ssl::context& context)
        : stream(std::move(socket), context) {}
    asio::ssl::stream<asio::ip::tcp::socket> stream;
    std::string received;
    // Compared with the complete-request count, so each request is answered once, whether several
    // arrive in one read or one spans several reads.
    size_t answered = 0;
    bool peerClosed = false;
    bool resumed = false;
    // Outgoing buffers wait here. `writing` makes sure only one async_write runs on the stream at
    // a time.
    std::deque<std::string> writes;
    bool writing = false;
    // The read buffer lives in the Connection, so it outlives each pending async_read_some.
    std::array<char, 16384> chunk;
  };

  asio::io_context io;
  asio::ssl::context context{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Connection>> connections;      // handshake done, in order
  // Holds every accepted socket, including those whose handshake failed or never finished, so the
  // destructor can close them all.
  std::vector<std::shared_ptr<Connection>> everyConnection;  // io thread only
  size_t accepted = 0;
  std::string response = kDefaultResponse;

  // The handler re-arms accept() after each success. An error, such as the one the destructor's
  // close causes, ends the loop.
  void accept() {
    acceptor.async_accept(
        [self = shared_from_this()](std::error_code error, asio::ip::tcp::socket socket) {
          if (error)
            return;
          std::error_code ignored;
          socket.set_option(asio::ip::tcp::no_delay(true), ignored);
          auto connection = std::make_shared<Connection>(std::move(socket), self->context);
          self->everyConnection.push_back(connection);
          {
            std::lock_guard<std::mutex> guard(self->lock);
            // Counted before the handshake, so tests can see a client that connected but never
            // finished TLS.
            ++self->accepted;
          }
          connection->stream.async_handshake(
              asio::ssl::stream_base::server, [self, connection](std::error_code error) {
                if (error)
                  return;
                {
                  std::lock_guard<std::mutex> guard(self->lock);
                  // Set under the same lock as the push, so a test that sees the connection also
                  // sees its resumed flag.
                  connection->resumed = SSL_session_reused(connection->stream.native_handle()) == 1;
                  self->connections.push_back(connection);
                }
                self->changed.notify_all();
                // Reading starts only after a successful handshake. A failed handshake leaves the
                // connection only in everyConnection.
                self->read(connection);
              });
          self->accept();
        });
  }

  void read(const std::shared_ptr<Connection>& c) {
    c->stream.async_read_some(asio::buffer(c->chunk),
                              [self = shared_from_this(), c](std::error_code error, size_t n) {
                                std::string answer;
                                {
                                  std::lock_guard<std::mutex> guard(self->lock);
                                  if (error) {
                                    // Any read error, including end of stream or a local close,
                                    // marks the peer as closed and ends this connection's read
                                    // loop.
                                    c->peerClosed = true;
                                  } else {
                                    c->received.append(c->chunk.data(), n);
                                    size_t complete = countCompleteRequests(c->received);
                                    while (c->answered < complete) {
                                      ++c->answered;
                                      // With an empty response, `answered` still advances, so
                                      // those requests stay unanswered even if a response is set
                                      // later.
                                      answer += self->response;
                                    }
                                  }
                                }
                                // Notified after every read, so waitForRequests and
                                // waitForPeerClose re-check their predicates.
                                self->changed.notify_all();
                                if (error)
                                  return;
                                if (!answer.empty())
                                  self->write(c, std::move(answer));
                                self->read(c);
                              });
  }

  void write(const std::shared_ptr<Connection>& c, std::string bytes) {
    c->writes.push_back(std::move(bytes));
    if (c->writing)
      return;
    writeNext(c);
  }

  void writeNext(const std::shared_ptr<Connection>& c) {
    if (c->writes.empty()) {
      c->writing = false;
      return;
    }
    c->writing = true;
    asio::async_write(c->stream, asio::buffer(c->writes.front()),
                      [self = shared_from_this(), c](std::error_code, size_t) {
                        c->writes.pop_front();
                        self->writeNext(c);
                      });
  }

  // The predicate runs with `lock` held, so it may read connections directly. The result is false
  // when the time-out passes with the predicate still false.
  template <class Predicate>
  bool waitFor(std::chrono::milliseconds timeout, Predicate predicate) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, predicate);
  }

  std::shared_ptr<Connection> connection(size_t index) {
    std::lock_guard<std::mutex> guard(lock);
    return index < connections.size() ? connections[index] : nullptr;
  }
};

TestUpstream::TestUpstream(const TestCertificate& certificate, bool accepting)
    : TestUpstream(certificate, "127.0.0.1", 0, accepting) {}

TestUpstream::TestUpstream(const TestCertificate& certificate, const std::string& address, int port)
    : TestUpstream(certificate, address, port, true) {}

TestUpstream::TestUpstream(const TestCertificate& certificate, const std::string& address, int port,
                           bool accepting)
    : state(std::make_shared<State>()) {
  state->context.use_certificate_chain(asio::buffer(certificate.certPem));
  state->context.use_private_key(asio::buffer(certificate.keyPem), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, which port() then reports.
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address),
                                   static_cast<unsigned short>(port));
  state->acceptor.open(endpoint.protocol());
  if (endpoint.address().is_v6())
    state->acceptor.set_option(asio::ip::v6_only(false));
  state->acceptor.bind(endpoint);
  state->acceptor.listen();
  // Runs before the io thread starts, so no post is needed here. startAccepting posts instead
  // because the thread is running by then.
  if (accepting)
    state->accept();
  // Keeps run() going while nothing is pending yet; released at destruction.
  state->work.emplace(state->io.get_executor());
  state->thread = std::thread([s = state] { s->io.run(); });
}

TestUpstream::~TestUpstream() {
  // Closing everything lets every pending operation finish, so run() returns and no
  // handler is left holding the state.
  asio::post(state->io, [s = state] {
    std::error_code ignored;
    s->acceptor.close(ignored);
    for (auto& c : s->everyConnection)
      c->stream.next_layer().close(ignored);
    s->everyConnection.clear();
    s->work.reset();
  });
  // join returns once the posted close has let every pending handler finish and run() return.
  state->thread.join();
  std::lock_guard<std::mutex> guard(state->lock);
  state->connections.clear();
}

void TestUpstream::startAccepting() {
  asio::post(state->io, [s = state] { s->accept(); });
}

int TestUpstream::port() const {
  return state->acceptor.local_endpoint().port();
}

void TestUpstream::setResponse(std::string response) {
  std::lock_guard<std::mutex> guard(state->lock);
  state->response = std::move(response);
}

size_t TestUpstream::connectionCount() {
  std::lock_guard<std::mutex> guard(state->lock);
  return state->connections.size();
}

size_t TestUpstream::acceptedCount() {
  std::lock_guard<std::mutex> guard(state->lock);
  return state->accepted;
}

bool TestUpstream::waitForConnections(size_t count, std::chrono::milliseconds timeout) {
  return state->waitFor(timeout, [&] { return state->connections.size() >= count; });
}

std::optional<std::string> TestUpstream::waitForRequests(size_t index, size_t requests,
                                                         std::chrono::milliseconds timeout) {
  bool done = state->waitFor(timeout, [&] {
    // The index is checked first, since a connection appears only after its handshake completes.
    return index < state->connections.size() &&
           countCompleteRequests(state->connections[index]->received) >= requests;
  });
  if (!done)
    return std::nullopt;
  // received() takes the lock again, so bytes that arrived in between are included.
  return received(index);
}

std::string TestUpstream::received(size_t index) {
  std::lock_guard<std::mutex> guard(state->lock);
  // An unknown index gives an empty string, the same as a connection that received nothing.
  return index < state->connections.size() ? state->connections[index]->received : "";
}

bool TestUpstream::resumed(size_t index) {
  std::lock_guard<std::mutex> guard(state->lock);
  return index < state->connections.size() && state->connections[index]->resumed;
}

void TestUpstream::send(size_t index, std::string bytes) {
  // An index without a completed handshake is ignored.
  if (auto c = state->connection(index)) {
    asio::post(state->io, [s = state, c, bytes = std::move(bytes)]() mutable {
      s->write(c, std::move(bytes));
    });
  }
}

void TestUpstream::close(size_t index) {
  if (auto c = state->connection(index)) {
    asio::post(state->io, [c] {
      std::error_code ignored;
      // Ends the TCP connection without a TLS close_notify. This also aborts this side's pending
      // read, which then sets peerClosed.
      c->stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      c->stream.next_layer().close(ignored);
    });
  }
}

bool TestUpstream::waitForPeerClose(size_t index, std::chrono::milliseconds timeout) {
  return state->waitFor(timeout, [&] {
    return index < state->connections.size() && state->connections[index]->peerClosed;
  });
}

}  // namespace kestrune::testing
