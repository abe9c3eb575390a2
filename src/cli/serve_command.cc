#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <string>

#include "cli/arguments.h"
#include "cli/command.h"
#include "platform/console.h"
#include "platform/user_defaults.h"
#include "proxy/tls_proxy.h"

namespace kestrune::cli {
namespace {

constexpr const char kServeHelp[] =
    "Usage: kestrune serve [--port PORT]\n"
    "\n"
    "Runs the intercepting proxy on 127.0.0.1 until interrupted (Ctrl-C or SIGTERM).\n"
    "\n"
    "Options:\n"
    "  --port PORT   port to listen on (default: the proxyPort setting, else 8484)\n"
    "  -h, --help    show this help\n";

}  // namespace

int runServe(const std::vector<std::string>& argv) {
  Arguments arguments(argv);
  std::optional<int> port;
  while (!arguments.done()) {
    std::string value;
    std::string error;
    if (arguments.flag("--help") || arguments.flag("-h")) {
      std::fputs(kServeHelp, stdout);
      return kExitOk;
    }
    if (arguments.option("--port", value, error)) {
      if (!error.empty()) {
        std::fprintf(stderr, "kestrune serve: %s\n", error.c_str());
        return kExitUsage;
      }
      port = parsePort(value);
      if (!port) {
        std::fprintf(stderr, "kestrune serve: invalid port '%s' (expected 1-65535)\n",
                     value.c_str());
        return kExitUsage;
      }
      continue;
    }
    std::fprintf(stderr, "kestrune serve: unknown argument '%s'\n\n%s", arguments.peek().c_str(),
                 kServeHelp);
    return kExitUsage;
  }
  if (!port) {
    port = UserDefaults().proxyPort();
  }

  TLSProxy proxy(nullptr, nullptr, *port, nullptr);
  StartResult started = proxy.start();
  if (!started) {
    std::fprintf(stderr, "kestrune serve: cannot listen on 127.0.0.1:%d: %s\n", *port,
                 started.error.message().c_str());
    return kExitFailure;
  }
  printLine("Kestrune listening on 127.0.0.1:" + std::to_string(started.channel->port()));

  asio::io_context mainContext;
  asio::signal_set signals(mainContext, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code, int) { mainContext.stop(); });
  mainContext.run();

  started.channel->close();
  proxy.shutdown();
  printLine("Kestrune stopped");
  return kExitOk;
}

}  // namespace kestrune::cli
