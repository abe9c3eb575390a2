/*
 * Runs the service on two io_contexts: `flows`, on its own thread, carries the flow listener and
 * the transparent proxy provider, and `control`, on the calling thread, carries the control server
 * and the Redirection. The order is: clear an earlier nft redirection, start the listener and the
 * flow thread, build the Redirection and ControlServer, run `control` until SIGTERM or SIGINT,
 * then remove the redirection again and stop the flow side. The provider's proxy-gone handler
 * posts onto `control`, so stopRunning always runs on the control thread.
 */
#include "extension/extension_service.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <csignal>
#include <thread>

#include "extension/control_server.h"
#include "extension/flow_listener.h"
#include "extension/transparent_proxy_provider.h"

namespace kestrune {
namespace {

// Copies the provider's intercepted domain names into strings for HostAddresses to resolve.
std::vector<std::string> providerHosts() {
  std::vector<std::string> hosts;
  for (std::string_view host : TransparentProxyProvider::interceptedDomains())
    hosts.emplace_back(host);
  return hosts;
}

// Installs the table while a configuration runs and keeps its address sets fresh.
class Redirection : public RedirectionControl {
 public:
  Redirection(asio::io_context& context, const ExtensionServiceOptions& options,
              TransparentProxyProvider& provider, uint16_t listenerPort)
      : timer(context),
        nft(runProcess, options.nftPath),
        addresses(providerHosts(), options.resolver),
        provider(provider),
        listenerPort(listenerPort) {}

  // The target is set before the rules are applied and restored, possibly to none, when they
  // cannot be. The proxy starts only on the first start; a later start while running only
  // re-targets and re-applies, and scheduleRefresh re-arms the timer, since expires_after cancels
  // a pending wait.
  bool startRedirection(const ProxyTarget& target, std::string& error) override {
    addresses.refresh();
    std::optional<ProxyTarget> before = provider.target();
    provider.setTarget(target);
    if (!apply(error)) {
      provider.setTarget(before);
      return false;
    }
    logExtensionLine("Tunnelling to the proxy on port " + std::to_string(target.port) + " of uid " +
                     std::to_string(target.owner));
    if (!running)
      provider.startProxy();
    running = true;
    scheduleRefresh();
    return true;
  }

  // The table is removed even when nothing runs; a failure is only logged, and the target is
  // cleared either way.
  void stopRedirection() override {
    timer.cancel();
    std::string error;
    if (!nft.remove(error))
      logExtensionLine("Cannot remove the redirection: " + error);
    if (running)
      provider.stopProxy();
    provider.setTarget(std::nullopt);
    running = false;
  }

 private:
  bool apply(std::string& error) {
    std::set<std::string> v4 = addresses.ipv4();
    std::set<std::string> v6 = addresses.ipv6();
    // Flows without a server name are told apart by the address they were going to.
    provider.setAddressHosts(addresses.hostsByAddress());
    if (!nft.apply(listenerPort, kExtensionSocketMark, v4, v6, error)) {
      error = "Cannot install the redirection: " + error;
      return false;
    }
    logExtensionLine("Redirecting " + std::to_string(v4.size() + v6.size()) +
                     " AI host addresses to port " + std::to_string(listenerPort));
    return true;
  }

  void scheduleRefresh() {
    timer.expires_after(HostAddresses::kRefreshInterval);
    timer.async_wait([this](std::error_code error) {
      // An error means the timer was cancelled by stopRedirection or re-armed by another start,
      // which ends this chain.
      if (error || !running)
        return;
      // Rules are re-applied only when refresh reports a change; the next refresh is scheduled
      // either way.
      if (addresses.refresh()) {
        std::string text;
        if (!apply(text))
          logExtensionLine(text);
      }
      scheduleRefresh();
    });
  }

  asio::steady_timer timer;
  NftRedirection nft;
  HostAddresses addresses;
  TransparentProxyProvider& provider;
  uint16_t listenerPort;
  bool running = false;
};

}  // namespace

int runExtensionService(const ExtensionServiceOptions& options) {
  // A write to a peer that left then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string error;
  // Also used at shutdown, so that no redirection outlives the service.
  NftRedirection cleanup(runProcess, options.nftPath);
  if (!cleanup.remove(error))
    logExtensionLine("Cannot clear an earlier redirection: " + error);

  asio::io_context flows;
  // Keeps flows.run from returning while the flow side has nothing queued, until reset at
  // shutdown.
  auto work = asio::make_work_guard(flows);
  TransparentProxyProvider provider(flows.get_executor());
  // A proxy that died (killed, crashed) must not keep programs' AI connections pointed at
  // it: the redirection stops until Kestrune starts the configuration again.
  asio::io_context control;
  ControlServer* controlServer = nullptr;  // touched on the control thread only, once set
  provider.setProxyGoneHandler([&control, &controlServer] {
    asio::post(control, [&controlServer] {
      if (controlServer)
        controlServer->stopRunning("nothing answers on the proxy's port");
    });
  });
  FlowListener::Options listenerOptions;
  listenerOptions.port = options.listenerPort;
  FlowListener listener(flows, provider, listenerOptions);
  // Failing here returns before the flow thread exists, so there is nothing to join.
  if (!listener.start(error)) {
    logExtensionLine(error);
    return 1;
  }
  std::thread flowThread([&flows] { flows.run(); });

  Redirection redirection(control, options, provider, listener.port());
  ControlServer::Options serverOptions;
  serverOptions.socketPath = options.socketPath;
  serverOptions.stateFile = options.stateFile;
  serverOptions.allowedUsers = options.allowedUsers;
  serverOptions.exemptMark = kExtensionSocketMark;
  ControlServer server(control, redirection, serverOptions);
  // Posted rather than assigned, so the pointer is written on the control thread; a proxy-gone
  // post queued before this finds it null and does nothing.
  asio::post(control, [&controlServer, &server] { controlServer = &server; });
  int status = 0;
  if (!server.start(error)) {
    logExtensionLine(error);
    status = 1;
  } else {
    logExtensionLine("Service listening for flows on port " + std::to_string(listener.port()) +
                     ", control socket " + options.socketPath);
    asio::signal_set signals(control, SIGTERM, SIGINT);
    // Stopping `control` makes control.run return and the shutdown below proceed.
    signals.async_wait([&](std::error_code, int) {
      server.stop();
      control.stop();
    });
    control.run();
  }
  // Never leave redirection to a service that is gone.
  if (!cleanup.remove(error))
    logExtensionLine("Cannot remove the redirection: " + error);
  // The listener is stopped on its own thread, after the redirection that fed it has been removed.
  asio::post(flows, [&listener] { listener.stop(); });
  work.reset();
  flows.stop();
  // Joined before the provider and listener that the flow thread uses are destroyed.
  flowThread.join();
  return status;
}

}  // namespace kestrune
