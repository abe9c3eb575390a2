// The proxy's upstream connections where the transparent-interception service's control
// socket exists, as root in a mount namespace of the test's own (a private /run holds the
// socket at the path the proxy looks for): a service that never answers neither blocks the
// proxy's loop nor gets an unmarked socket, which its redirection could loop back into it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "extension/control_protocol.h"
#include "proxy/tls_contexts.h"
#include "proxy/upstream_connector.h"
#include "support/loopback.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

class UpstreamHandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root for a mount namespace";
    // This test process (each test is a process of its own) gets its own mount namespace;
    // nothing of the machine's /run changes.
    if (::unshare(CLONE_NEWNS) != 0)
      GTEST_SKIP() << "cannot create a mount namespace here: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
    mounted = true;
    std::filesystem::create_directories(std::filesystem::path(kDefaultControlSocket).parent_path());
  }

  void TearDown() override {
    if (mounted)
      ::umount2("/run", MNT_DETACH);
  }

  // Connects to 127.0.0.1:`port` as the proxy would; whether the loop ran other work while
  // the attempt was under way lands in `loopRan`.
  std::shared_ptr<TlsChannel> connectUpstream(int port, bool& loopRan) {
    asio::io_context loop;
    std::shared_ptr<TlsChannel> channel;
    bool done = false;
    connectToUpstreamHost(loop.get_executor(), "127.0.0.1", port, makeClientContext(), 0, nullptr,
                          [&](std::shared_ptr<TlsChannel> result) {
                            done = true;
                            channel = std::move(result);
                          });
    asio::steady_timer tick(loop, 50ms);
    loopRan = false;
    tick.async_wait([&](std::error_code) { loopRan = !done; });
    loop.run();
    return channel;
  }

  testing::TempHome home;
  testing::ScopedEnv noProxy[4] = {{"HTTPS_PROXY", std::nullopt},
                                   {"https_proxy", std::nullopt},
                                   {"ALL_PROXY", std::nullopt},
                                   {"all_proxy", std::nullopt}};
  bool mounted = false;
};

TEST_F(UpstreamHandOverTest, SilentServiceFailsTheConnectionWithoutBlockingTheLoop) {
  asio::io_context service;
  asio::local::stream_protocol::acceptor silent(
      service, asio::local::stream_protocol::endpoint(kDefaultControlSocket));
  testing::LoopbackListener upstream;
  ASSERT_TRUE(upstream.listening());
  bool loopRan = false;
  EXPECT_EQ(connectUpstream(upstream.port(), loopRan), nullptr);
  EXPECT_TRUE(loopRan);
  EXPECT_FALSE(upstream.accept(100ms));
}

TEST_F(UpstreamHandOverTest, StoppedServiceMeansOrdinarySockets) {
  {
    // The socket file of a service that has gone: nothing listens on it.
    asio::io_context service;
    asio::local::stream_protocol::acceptor gone(
        service, asio::local::stream_protocol::endpoint(kDefaultControlSocket));
  }
  ASSERT_TRUE(std::filesystem::exists(kDefaultControlSocket));
  testing::LoopbackListener upstream;
  ASSERT_TRUE(upstream.listening());
  std::thread closer([&] {
    // The connection arrives; closing it ends the TLS handshake.
    std::optional<testing::LoopbackClient> connection = upstream.accept();
    EXPECT_TRUE(connection);
  });
  bool loopRan = false;
  EXPECT_EQ(connectUpstream(upstream.port(), loopRan), nullptr);
  closer.join();
}

}  // namespace
}  // namespace kestrune
