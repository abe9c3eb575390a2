/*
 * Checks when ResponseTracker counts every forwarded request as answered. Each case forwards one
 * or more requests and feeds the response one byte at a time. It records the length at which
 * settled() first turns true. The second test shows that a response with no length completes only
 * at upstreamEnded().
 */
#include "proxy/response_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

TEST(ResponseTrackerTest, SettlesOnlyAfterEachFinalResponseIsComplete) {
  struct Case {
    const char* name;
    std::vector<bool> heads;  // one per forwarded request: was it HEAD?
    std::string stream;
    size_t settleAt;  // length of `stream` at which it is settled; npos: never
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  // Worked ends: the ok response is 17 + 17 + 4 + 2 = 40 bytes. The 100 Continue head is 21 + 4 =
  // 25, and then the full ok follows. The HEAD head ends at 15 + 2 + 18 + 4 = 39, even though it
  // announces 99 body bytes. The 204 head ends at 23 + 4 = 27.
  Case cases[] = {
      {"content-length", {false}, ok, ok.size()},
      {"chunked", {false}, chunked, chunked.size()},
      {"interim 100 does not count", {false}, "HTTP/1.1 100 Continue\r\n\r\n" + ok, 25 + ok.size()},
      {"HEAD has no body", {true}, "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", 39},
      {"204", {false}, "HTTP/1.1 204 No Content\r\n\r\n", 27},
      {"two pipelined", {false, false}, ok + chunked, ok.size() + chunked.size()},
      {"second still open", {false, false}, ok + chunked.substr(0, 20), std::string::npos},
      {"garbage", {false}, "SSH-2.0-OpenSSH\r\n\r\n", std::string::npos},
  };
  for (const Case& c : cases) {
    ResponseTracker tracker;
    EXPECT_TRUE(tracker.settled()) << c.name << ": nothing forwarded yet";
    for (bool head : c.heads)
      tracker.requestForwarded(head);
    size_t settledAt = std::string::npos;
    // Byte by byte: the answer must not depend on how the stream is cut.
    for (size_t i = 0; i < c.stream.size() && settledAt == std::string::npos; ++i) {
      tracker.observe(std::string_view(c.stream).substr(i, 1));
      if (tracker.settled())
        settledAt = i + 1;
    }
    EXPECT_EQ(settledAt, c.settleAt) << c.name;
  }
}

TEST(ResponseTrackerTest, AResponseEndedByTheCloseCompletesAtTheEnd) {
  ResponseTracker tracker;
  tracker.requestForwarded(false);
  tracker.observe("HTTP/1.1 200 OK\r\n\r\nstreamed until the close");
  EXPECT_FALSE(tracker.settled());
  tracker.upstreamEnded();
  EXPECT_TRUE(tracker.settled());
}

}  // namespace
}  // namespace kestrune
