#include "app/app_controller.h"

namespace kestrune {

ProxyManagerController::ProxyManagerController(std::shared_ptr<ProxyManager> manager,
                                               QObject* parent)
    : AppController(parent), proxyManager(std::move(manager)) {
  ProxyManagerObserver observer;
  observer.stateChanged = [this] { emit changed(); };
  observerToken = proxyManager->addObserver(std::move(observer));
}

ProxyManagerController::~ProxyManagerController() {
  proxyManager->removeObserver(observerToken);
}

std::optional<std::filesystem::path> ProxyManagerController::caCertFilePath() const {
  return proxyManager->ca()->caCertFilePath();
}

}  // namespace kestrune
