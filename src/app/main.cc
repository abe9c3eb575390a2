// kestrune-app: the desktop application. A tray icon with the panel, onboarding and
// settings, over the same controller as `kestrune serve`; the Qt event loop is the
// controller's main queue.
#include <QApplication>
#include <csignal>
#include <memory>

#include "app/app_controller.h"
#include "app/auto_updater.h"
#include "app/dbus_notifier.h"
#include "app/kestrune_app.h"
#include "app/qt_main_queue.h"
#include "app/signal_watcher.h"
#include "app/single_instance.h"
#include "app/symbols.h"
#include "controller/cleanup_handlers.h"
#include "controller/proxy_manager.h"
#include "detection/prefilter_cache.h"
#include "platform/app_paths.h"
#include "platform/console.h"
#include "platform/open_file_limit.h"

int main(int argc, char** argv) {
  // The proxy takes two descriptors for every connection it serves.
  kestrune::raiseOpenFileLimit();
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kestrune"));
  QApplication::setDesktopFileName(QStringLiteral("kestrune"));
  QApplication::setWindowIcon(kestrune::symbols::artworkIcon(QStringLiteral("kestrune")));
  // Closing the panel, settings or onboarding leaves the tray icon running.
  QApplication::setQuitOnLastWindowClosed(false);

  // One app per session: a second launch shows the running one's panel and ends here,
  // before it touches the port, the CA or the keyring.
  kestrune::SingleInstance instance;
  if (instance.claim() == kestrune::SingleInstance::Role::secondary) {
    kestrune::printLine(
        "[kestrune-app] Kestrune is already running: its panel was brought forward");
    return 0;
  }
  // Compiled pattern prefilters are kept between runs, as `kestrune serve` keeps them.
  kestrune::PrefilterCache::setDirectory(kestrune::userCacheHome() / "kestrune");

  auto mainQueue = std::make_shared<kestrune::QtMainQueue>();
  kestrune::ProxyManager::Dependencies dependencies;
  dependencies.notifier = std::make_shared<kestrune::DBusNotifier>();
  // The keyring may wait on D-Bus or on a person: never on the UI thread.
  kestrune::ProxyManager::Options options;
  options.trustWorkInBackground = true;
  std::shared_ptr<kestrune::ProxyManager> manager =
      kestrune::ProxyManager::create(mainQueue, std::move(dependencies), options);
  int status = 0;
  {
    kestrune::ProxyManagerController controller(manager);
    kestrune::AutoUpdater updater(kestrune::AutoUpdater::defaultConfiguration());
    kestrune::KestruneApp shell(controller, updater);

    // SIGTERM: the controller's handler has switched the auto-proxy off; stop on the
    // event loop, then quit.
    kestrune::setTerminationHandler(
        [mainQueue, &shell] { mainQueue->post([&shell] { shell.quitApplication(); }); });
    // Ctrl-C in the terminal that started the app ends it the same way.
    kestrune::InterruptWatcher interrupt([&shell] { shell.quitApplication(); });
    QObject::connect(&instance, &kestrune::SingleInstance::activationRequested, &shell,
                     [&shell] { shell.showPanel(); });
    shell.launch();
    status = application.exec();
    kestrune::setTerminationHandler(nullptr);
  }
  manager.reset();
  return status;
}
