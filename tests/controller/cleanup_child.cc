// A process for the clean-up handlers' test: a controller (which registers the handlers)
// with the system auto-proxy switched on through the fake gsettings in argv[1]. With
// argv[2] = "signal" it then waits for SIGTERM; with "exit" it calls std::exit(0).
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <string>

#include "controller/proxy_manager.h"
#include "platform/console.h"
#include "system/system_proxy.h"

int main(int argc, char** argv) {
  using namespace kestrune;
  if (argc != 3) {
    return 2;
  }
  DesktopProxyTools tools;
  tools.gsettingsPath = std::string(argv[1]) + "/gsettings";
  tools.kdeConfigTools.clear();
  // Kept for the life of the process: the exit hook runs after main's locals are gone.
  new SystemProxy::ScopedToolsOverride(tools);

  asio::io_context context;
  auto work = asio::make_work_guard(context);
  auto mainQueue = std::make_shared<AsioMainQueue>(context);
  std::shared_ptr<ProxyManager> controller = ProxyManager::create(mainQueue);
  if (!SystemProxy::enable(controller->port())) {
    return 3;
  }
  printLine("ready");
  if (std::string(argv[2]) == "exit") {
    std::exit(0);
  }
  context.run();
  return 4;
}
