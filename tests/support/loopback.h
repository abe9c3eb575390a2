#ifndef KESTRUNE_TESTS_SUPPORT_LOOPBACK_H_
#define KESTRUNE_TESTS_SUPPORT_LOOPBACK_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::testing {

using namespace std::chrono_literals;

// A blocking TCP client on 127.0.0.1 for tests. Every wait is bounded by a time-out so a
// broken server fails the test instead of hanging it.
class LoopbackClient {
 public:
  // Connects to 127.0.0.1:port; check connected().
  explicit LoopbackClient(int port);
  // Takes over an already connected socket (an accepted one, say).
  static LoopbackClient adopt(int descriptor);
  ~LoopbackClient();
  LoopbackClient(LoopbackClient&& other) noexcept;
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return fd >= 0; }
  int descriptor() const { return fd; }

  bool send(std::string_view bytes);

  // Reads until the peer closes (or the time-out passes) and returns everything read.
  std::string receiveUntilClosed(std::chrono::milliseconds timeout = 10s);

  // Reads until `count` bytes arrived, the peer closed, or the time-out passed.
  std::string receiveExactly(size_t count, std::chrono::milliseconds timeout = 10s);

  // Whatever arrives within `timeout` (possibly nothing).
  std::string receiveFor(std::chrono::milliseconds timeout);

  // True when the peer closed the connection (end of file or reset) within `timeout`;
  // data read on the way is discarded.
  bool waitForClose(std::chrono::milliseconds timeout = 10s);

  void close();

  // Half-closes: the peer reads end of file, this side can still receive.
  void shutdownSend();

 private:
  LoopbackClient() = default;
  int fd = -1;
};

// A blocking TCP listener on 127.0.0.1 (port 0 = any free port) for tests that play a
// server.
class LoopbackListener {
 public:
  explicit LoopbackListener(int port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool listening() const { return fd >= 0; }
  int port() const { return boundPort; }

  // The next connection, or nothing when none arrives within `timeout`.
  std::optional<LoopbackClient> accept(std::chrono::milliseconds timeout = 10s);

 private:
  int fd = -1;
  int boundPort = 0;
};

// A port on 127.0.0.1 that was free a moment ago.
int unusedLoopbackPort();

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_LOOPBACK_H_
