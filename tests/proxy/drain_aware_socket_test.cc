// Reads through DrainAwareSocket over real loopback connections: a read that emptied the
// socket must still see every byte that arrives later, and a read that filled its buffer
// must still see the bytes left queued behind it, with no new edge to announce them.
#include "proxy/drain_aware_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

class DrainAwareSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    reader.emplace(acceptor.accept());
  }

  // Writes all of `bytes` from the peer's end (blocking).
  void send(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }

  // Blocks until the reader's socket holds `count` unread bytes, so that they arrived
  // while no read was pending and the loop was not running.
  void waitQueued(int count) {
    int queued = 0;
    while (ioctl(reader->native_handle(), FIONREAD, &queued) == 0 && queued < count)
      std::this_thread::yield();
    ASSERT_EQ(queued, count);
  }

  struct Result {
    std::error_code error;
    std::string bytes;
  };

  // Starts one async_read_some of at most `size` bytes; its outcome lands in `into`.
  void startRead(std::optional<Result>& into, size_t size = 64) {
    buffer.assign(size, '\0');
    reader->async_read_some(asio::buffer(buffer),
                            [this, &into](std::error_code error, size_t count) {
                              into = Result{error, buffer.substr(0, count)};
                            });
  }

  // Runs the loop until the pending read completes. 10 s bounds a lost wake-up; a working
  // read returns at once.
  void finishRead() {
    loop.restart();
    loop.run_for(10s);
  }

  // One read, run to completion. Empty when the read never completed: the bytes it waited
  // for were never announced.
  std::optional<Result> readSome(size_t size) {
    std::optional<Result> result;
    startRead(result, size);
    finishRead();
    return result;
  }

  // One read started first, so that it waits, then `bytes` sent from the peer's end.
  std::optional<Result> readWhileSending(const std::string& bytes) {
    std::optional<Result> result;
    startRead(result);
    send(bytes);
    finishRead();
    return result;
  }

  asio::io_context loop{1};
  tcp::socket peer{loop};
  std::optional<DrainAwareSocket> reader;
  std::string buffer;
};

TEST_F(DrainAwareSocketTest, BytesArrivingAfterAShortReadAreRead) {
  send("abc");
  waitQueued(3);
  std::optional<Result> first = readSome(64);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "abc");

  // Arrives before the next read starts: the edge is already in epoll's ready list.
  send("defg");
  waitQueued(4);
  std::optional<Result> second = readSome(64);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, "defg");

  // Arrives while the read waits.
  std::optional<Result> third = readWhileSending("hijkl");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->bytes, "hijkl");
}

TEST_F(DrainAwareSocketTest, FullReadsDrainTheQueueWithoutAnotherEdge) {
  std::string sent;
  for (int i = 0; i < 100; ++i)
    sent.push_back(static_cast<char>('a' + i % 26));
  send(sent);
  waitQueued(100);
  // Ten reads that each fill their buffer, then one that finds the socket empty and has
  // to wait for the peer.
  std::string received;
  for (int i = 0; i < 10; ++i) {
    std::optional<Result> part = readSome(10);
    ASSERT_TRUE(part) << "read " << i << " never completed";
    EXPECT_FALSE(part->error);
    received += part->bytes;
  }
  EXPECT_EQ(received, sent);
  std::optional<Result> last;
  startRead(last);
  loop.restart();
  loop.poll();
  EXPECT_FALSE(last);
  send("z");
  finishRead();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bytes, "z");
}

TEST_F(DrainAwareSocketTest, EndOfStreamAndResetAreReported) {
  // The first read waits, so the edge that announces "abc" is used up.
  std::optional<Result> first = readWhileSending("abc");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "abc");

  // The last bytes and the FIN arrive together, under one edge: the read that takes the
  // bytes leaves no byte queued, yet the end of stream is still to be reported.
  send("tail");
  peer.shutdown(tcp::socket::shutdown_send);
  waitQueued(4);
  pollfd hangup{reader->native_handle(), POLLRDHUP, 0};
  while (::poll(&hangup, 1, -1) == 0 || !(hangup.revents & POLLRDHUP)) {
  }
  std::optional<Result> data = readSome(64);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->bytes, "tail");
  std::optional<Result> end = readSome(64);
  ASSERT_TRUE(end) << "the end of stream was never reported";
  EXPECT_EQ(end->error, asio::error::eof);

  // The other direction: the reader's peer resets instead of closing cleanly.
  tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket resetting(loop);
  resetting.connect(acceptor.local_endpoint());
  reader.emplace(acceptor.accept());
  resetting.set_option(asio::socket_base::linger(true, 0));
  resetting.close();
  std::optional<Result> reset = readSome(64);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->error, asio::error::connection_reset);
}

TEST_F(DrainAwareSocketTest, StreamOfRandomWritesArrivesWholeThroughRandomReads) {
  std::mt19937 random(20261215);
  std::string sent(1 << 20, '\0');
  for (char& c : sent)
    c = static_cast<char>(random());
  std::vector<size_t> writes;
  for (size_t total = 0; total < sent.size();) {
    size_t n = std::min<size_t>(sent.size() - total, 1 + random() % 20000);
    writes.push_back(n);
    total += n;
  }
  std::thread writer([&] {
    // Stops at the first error: the reader gives up and closes if its reads stall.
    std::error_code error;
    size_t offset = 0;
    for (size_t n : writes) {
      if (asio::write(peer, asio::buffer(sent.data() + offset, n), error); error)
        return;
      offset += n;
    }
    peer.shutdown(tcp::socket::shutdown_send, error);
  });

  std::string received;
  std::error_code end;
  std::function<void()> next = [&] {
    buffer.assign(1 + random() % 17000, '\0');
    reader->async_read_some(asio::buffer(buffer), [&](std::error_code error, size_t count) {
      received.append(buffer, 0, count);
      if (error)
        end = error;
      else
        next();
    });
  };
  next();
  loop.run_for(60s);
  reader->close();
  writer.join();
  EXPECT_EQ(end, asio::error::eof);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

}  // namespace
}  // namespace kestrune
