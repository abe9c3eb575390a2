// Renders every view of the desktop app in its main states to PNG files, so that a person
// can look at them without a desktop: app_screenshots <output directory>. Runs on any Qt
// platform (offscreen is enough). Uses a fake controller and a temporary settings file.
#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <QTemporaryDir>
#include <cstdio>

#include "app/about_view.h"
#include "app/auto_updater.h"
#include "app/fake_controller.h"
#include "app/general_settings_view.h"
#include "app/logs_view.h"
#include "app/menu_bar_view.h"
#include "app/onboarding_view.h"
#include "app/protection_settings_view.h"
#include "app/settings_view.h"
#include "app/symbols.h"
#include "system/managed_config.h"

using kestrune::testing::FakeController;
using kestrune::testing::logLine;

namespace {

// A managed-settings source that returns the same JSON on every read. It lets the views be shown
// with and without an organisation's policy.
class FixedStore : public kestrune::ManagedStore {
 public:
  explicit FixedStore(nlohmann::json value) : value(std::move(value)) {}
  std::optional<nlohmann::json> read() const override { return value; }
  nlohmann::json value;
};

// Set once in main before any image is saved. written counts the PNGs saved and decides the exit
// status.
QString outputDirectory;
int written = 0;

// Shows the widget and pumps events so layout and deferred updates settle before grab(). It then
// hides the widget so the next state starts hidden. Each saved path goes to stdout; a failed write
// is reported on stderr and the run goes on.
void save(QWidget* widget, const QString& name) {
  widget->show();
  widget->adjustSize();
  QApplication::processEvents();
  QString path = QDir(outputDirectory).filePath(name + ".png");
  if (widget->grab().save(path)) {
    std::printf("%s\n", path.toLocal8Bit().constData());
    ++written;
  } else {
    std::fprintf(stderr, "app_screenshots: cannot write %s\n", path.toLocal8Bit().constData());
  }
  widget->hide();
}

// The tray's two icons (running, stopped) at the usual tray sizes on a light and a dark
// panel, with the application icon at the end of each strip.
void saveTrayIcons(const QString& name) {
  // The first row is drawn on the light panel colour, the second on the dark one.
  const QColor panels[] = {QColor(0xdd, 0xdd, 0xdd), QColor(0x2e, 0x34, 0x36)};
  const int sizes[] = {16, 22, 24, 32};
  // Width: 2 icons × 4 sizes in 40 px steps from x = 8 ends at 328. The 32 px application icon
  // then ends at 360, inside the 376 px strip. The height is two 48 px rows.
  QPixmap strip(4 * 2 * 40 + 56, 2 * 48);
  QPainter painter(&strip);
  for (int row = 0; row < 2; ++row) {
    painter.fillRect(0, row * 48, strip.width(), 48, panels[row]);
    int x = 8;
    for (const char* icon : {"tray-active", "tray-inactive"}) {
      for (int size : sizes) {
        // Centres each icon in its 48 px row, e.g. a 22 px icon goes 13 px below the row's top.
        painter.drawPixmap(x, row * 48 + (48 - size) / 2,
                           kestrune::symbols::artwork(QString::fromLatin1(icon), size));
        x += 40;
      }
    }
    // The 32 px application icon sits 8 px down, which centres it in the row.
    painter.drawPixmap(x, row * 48 + 8, kestrune::symbols::artwork(QStringLiteral("kestrune"), 32));
  }
  painter.end();
  QString path = QDir(outputDirectory).filePath(name + ".png");
  // Unlike save(), a failed write here prints nothing.
  if (strip.save(path)) {
    std::printf("%s\n", path.toLocal8Bit().constData());
    ++written;
  }
}

// Four entries, two of them flagged true, one long enough to show how the logs tab cuts long text.
void fillLogs(FakeController& controller) {
  controller.entries = {
      logLine("Blocked 2 injection(s) → api.openai.com: ignore-previous-instructions, "
              "system-prompt-override",
              true, 1),
      logLine("TLS proxy listening on 127.0.0.1:8484", false, 5),
      logLine("Proxy failed: Port is already in use. Change the port in Settings or close the "
              "other app. This line is long enough to need more than three lines in the logs tab, "
              "so its end is cut off with an ellipsis after the third line.",
              true, 9),
      logLine("CA certificate installed and trusted", false, 12),
  };
}

}  // namespace

// Returns 2 without an output directory, 1 when no image could be written and 0 otherwise.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: app_screenshots <output directory>\n");
    return 2;
  }
  outputDirectory = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(outputDirectory);
  // Both XDG config and data homes point at a temporary directory, so anything the views store
  // stays out of the real user's files. QTemporaryDir removes it when main returns.
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
  qputenv("XDG_DATA_HOME", config.path().toLocal8Bit());

  FakeController controller;
  // One updater with a feed and one built from empty options, so the About tab can be captured
  // both ways.
  kestrune::AutoUpdater updater({"https://updates.example/kestrune.json", "", "0.1.0", {}});
  kestrune::AutoUpdater noFeed({});
  // Held by unique_ptr so this empty, unmanaged override can be dropped before the policy override
  // is installed further down.
  auto noManagedSettings = std::make_unique<kestrune::ManagedConfig::ScopedStoreOverride>(
      std::make_shared<FixedStore>(nlohmann::json::object()));

  saveTrayIcons("tray-icons");
  {
    kestrune::MenuBarView panel(controller, updater, {});
    save(&panel, "panel-not-configured");
    // Each change to the fake's fields is followed by publish(), so the views redraw from them
    // before the grab.
    controller.settingUp = true;
    controller.publish();
    save(&panel, "panel-setting-up");
    controller.settingUp = false;
    controller.installed = true;
    controller.publish();
    save(&panel, "panel-stopped");
    controller.running = true;
    controller.statsValue = {128, 0};
    controller.publish();
    save(&panel, "panel-running");
    // The same run as the routes make it: none up, then the desktop auto-proxy only.
    using kestrune::RouteKind;
    using kestrune::RouteState;
    // Three route states: the transparent service down with the unavailable-extension message, the
    // desktop auto-proxy down, and the shell route up.
    const std::string noService = kestrune::UnavailableExtensionManager::kUnavailableMessage;
    controller.routeStates = {
        RouteState{RouteKind::transparentService, false, noService, std::nullopt},
        RouteState{RouteKind::desktopAutoProxy, false,
                   "no desktop proxy settings found (GNOME gsettings or KDE kwriteconfig)",
                   std::nullopt},
        RouteState{RouteKind::shell, true, "", std::nullopt}};
    controller.publish();
    save(&panel, "panel-not-routed");
    // Only the desktop auto-proxy entry flips to up, which gives the partly routed state.
    controller.routeStates[1] = RouteState{RouteKind::desktopAutoProxy, true, "", 12};
    controller.publish();
    save(&panel, "panel-partly-routed");
    // The route states are cleared so the latest-block and error screenshots show only those
    // conditions.
    controller.routeStates.clear();
    fillLogs(controller);
    controller.statsValue = {130, 2};
    controller.publish();
    save(&panel, "panel-latest-block");
    controller.error =
        "Port is already in use. Change the port in Settings or close the other app.";
    controller.publish();
    save(&panel, "panel-error");
  }
  // Resets the fake to a fresh, uninstalled state so panel states do not carry into onboarding.
  controller.installed = controller.running = false;
  controller.statsValue = {};
  controller.entries.clear();
  controller.error.reset();
  controller.publish();
  {
    auto* onboarding = new kestrune::OnboardingView(controller);
    save(onboarding, "onboarding-welcome");
    // Presses the welcome page's button, found by object name, to reach the protection page.
    QMetaObject::invokeMethod(onboarding->findChild<QObject*>("continueButton"), "click");
    save(onboarding, "onboarding-protection");
    controller.settingUp = true;
    controller.publish();
    save(onboarding, "onboarding-setting-up");
    controller.settingUp = false;
    controller.error =
        "CA installation failed: the certificate could not be trusted: cannot create "
        "/home/user/.pki/nssdb: Not a directory.";
    controller.publish();
    save(onboarding, "onboarding-protection-error");
    controller.error.reset();
    controller.running = true;
    controller.publish();
    save(onboarding, "onboarding-protected");
    delete onboarding;
  }
  {
    controller.running = true;
    controller.installed = true;
    controller.extension = false;
    controller.caCert = "/home/user/.local/share/com.kestrune.Kestrune/ca.pem";
    fillLogs(controller);
    kestrune::SettingsView settings(controller, updater);
    // One screenshot per tab, named from the lower-cased tab title, e.g. a tab titled "Logs" gives
    // settings-logs.png.
    for (int tab = 0; tab < settings.count(); ++tab) {
      settings.setCurrentIndex(tab);
      save(&settings, "settings-" + settings.tabText(tab).toLower());
    }
    controller.keyNote =
        "The CA key is kept in /home/user/.local/share/com.kestrune.Kestrune/ca.key (readable "
        "only by you) because the keyring did not take it: the keyring prompt was dismissed.";
    controller.publish();
    settings.setCurrentIndex(0);
    save(&settings, "settings-general-key-in-file");
    controller.keyNote.reset();
    controller.entries.clear();
    controller.publish();
    // The logs tab again, now with no entries, to show its empty state.
    settings.setCurrentIndex(2);
    save(&settings, "settings-logs-empty");
    controller.installed = false;
    controller.running = false;
    controller.caCert.reset();
    controller.publish();
    settings.setCurrentIndex(1);
    save(&settings, "settings-protection-not-set-up");
  }
  {
    // The empty override is dropped first, so the policy below is the only managed store in place
    // while these views are built.
    noManagedSettings.reset();
    // A policy that forbids uninstalling and adds one domain, for the managed look of the
    // protection tab.
    kestrune::ManagedConfig::ScopedStoreOverride managed(std::make_shared<FixedStore>(
        nlohmann::json{{"preventUninstall", true}, {"additionalDomains", {"llm.corp.example"}}}));
    controller.installed = true;
    controller.caCert = "/home/user/.local/share/com.kestrune.Kestrune/ca.pem";
    kestrune::SettingsView settings(controller, noFeed);
    settings.setCurrentIndex(1);
    save(&settings, "settings-protection-managed");
    settings.setCurrentIndex(3);
    save(&settings, "settings-about-no-feed");
  }
  {
    // The dark palette of a dark desktop theme.
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2e));
    dark.setColor(QPalette::WindowText, QColor(0xec, 0xec, 0xec));
    dark.setColor(QPalette::Base, QColor(0x1f, 0x1f, 0x22));
    dark.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x36));
    dark.setColor(QPalette::Text, QColor(0xec, 0xec, 0xec));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    dark.setColor(QPalette::ButtonText, QColor(0xec, 0xec, 0xec));
    dark.setColor(QPalette::Highlight, QColor(0x0a, 0x84, 0xff));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::PlaceholderText, QColor(0x99, 0x99, 0x99));
    // The palette is set for the whole application, so every screenshot after this one uses it.
    QApplication::setPalette(dark);
    controller.installed = controller.running = true;
    controller.statsValue = {130, 2};
    fillLogs(controller);
    kestrune::MenuBarView panel(controller, updater, {});
    save(&panel, "dark-panel-latest-block");
    kestrune::SettingsView settings(controller, updater);
    settings.setCurrentIndex(1);
    save(&settings, "dark-settings-protection");
    settings.setCurrentIndex(2);
    save(&settings, "dark-settings-logs");
    controller.keyNote =
        "The CA key is kept in /home/user/.local/share/com.kestrune.Kestrune/ca.key (readable "
        "only by you) because the keyring did not take it: the keyring prompt was dismissed.";
    controller.publish();
    settings.setCurrentIndex(0);
    save(&settings, "dark-settings-general-key-in-file");
    controller.keyNote.reset();
    {
      kestrune::SettingsView noFeedSettings(controller, noFeed);
      noFeedSettings.setCurrentIndex(3);
      save(&noFeedSettings, "dark-settings-about-no-feed");
    }
    controller.running = false;
    controller.publish();
    auto* onboarding = new kestrune::OnboardingView(controller);
    save(onboarding, "dark-onboarding-welcome");
    QMetaObject::invokeMethod(onboarding->findChild<QObject*>("continueButton"), "click");
    controller.settingUp = true;
    controller.publish();
    save(onboarding, "dark-onboarding-setting-up");
    controller.settingUp = false;
    controller.installed = false;
    controller.publish();
    // Reuses the panel built earlier in this block; clearing installed gives its not-configured
    // state.
    save(&panel, "dark-panel-not-configured");
    delete onboarding;
  }
  return written > 0 ? 0 : 1;
}
