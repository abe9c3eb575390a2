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

 private:
  int fd = -1;
};

// A port on 127.0.0.1 that was free a moment ago.
int unusedLoopbackPort();

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_LOOPBACK_H_
