/*
 * ProxyManagerController adapts ProxyManager to AppController: it registers an observer whose
 * stateChanged emits changed(), and keeps the token so the destructor can unregister it.
 * AppController::protection() builds its summary from isRunning() and routes().
 */
#include "app/app_controller.h"

namespace kestrune {

ProxyManagerController::ProxyManagerController(std::shared_ptr<ProxyManager> manager,
                                               QObject* parent)
    : AppController(parent), proxyManager(std::move(manager)) {
  ProxyManagerObserver observer;
  observer.stateChanged = [this] { emit changed(); };
  // The observer captures `this`, so the token is kept and removing it in the destructor stops
  // later calls into a destroyed object.
  observerToken = proxyManager->addObserver(std::move(observer));
}

ProxyManagerController::~ProxyManagerController() {
  proxyManager->removeObserver(observerToken);
}

ProtectionSummary AppController::protection() const {
  std::vector<RouteState> known = routes();
  // A controller without route data returns {}, so a running proxy counts as fully routed; with
  // routes, or while stopped, summarizeProtection decides.
  if (known.empty() && isRunning()) {
    ProtectionSummary summary;
    summary.level = ProtectionSummary::Level::fullyRouted;
    summary.isProtected = true;
    summary.title = "You're Protected";
    summary.detail = "Kestrune is scanning AI traffic.";
    return summary;
  }
  return summarizeProtection(isRunning(), known);
}

std::optional<std::filesystem::path> ProxyManagerController::caCertFilePath() const {
  return proxyManager->ca()->caCertFilePath();
}

}  // namespace kestrune
