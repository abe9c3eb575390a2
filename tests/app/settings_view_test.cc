// The settings window against a fake controller: the four tabs, the general tab's
// bindings, the protection tab's forms (with and without a CA, managed), the logs tab and
// the About tab.
#include "app/settings_view.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include "app/about_view.h"
#include "app/elided_label.h"
#include "app/fake_controller.h"
#include "app/general_settings_view.h"
#include "app/logs_view.h"
#include "app/protection_settings_view.h"
#include "app/symbols.h"
#include "app/text_styles.h"
#include "app/view_parts.h"
#include "platform/user_defaults.h"
#include "support/managed.h"
#include "support/temp_home.h"
#include "system/managed_config.h"
#include "system/system_proxy.h"

namespace kestrune {
namespace {

using testing::FakeController;
using testing::logLine;
using testing::TempHome;

// Shared fixture: a temporary home for stored defaults, a fake controller, and an updater
// configured with a feed address, an empty key and current version 0.1.0.
class SettingsViewTest : public ::testing::Test {
 protected:
  template <typename T>
  T* child(QWidget* parent, const char* name) {
    T* found = parent->findChild<T*>(name);
    // Records a non-fatal failure naming the widget when the lookup finds nothing, so the log says
    // which object name is missing.
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  TempHome home;
  FakeController controller;
  AutoUpdater updater{{"https://updates.invalid/feed.json", "", "0.1.0", {}}};
};

// The window has a fixed size and exactly four tabs, each with an icon.
TEST_F(SettingsViewTest, FourTabsAtTheFixedSize) {
  SettingsView view(controller, updater);
  EXPECT_EQ(view.size(), QSize(520, 400));
  // ASSERT rather than EXPECT, so the tab indices used below are known to exist.
  ASSERT_EQ(view.count(), 4);
  EXPECT_EQ(view.tabText(0), "General");
  EXPECT_EQ(view.tabText(1), "Protection");
  EXPECT_EQ(view.tabText(2), "Logs");
  EXPECT_EQ(view.tabText(3), "About");
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(view.tabIcon(i).isNull());
  }
}

// Scanning system prompts: on by default, stored when the user unticks it, and fixed (shown,
// not changeable) when the organisation decides.
TEST_F(SettingsViewTest, GeneralTabScanSystemPromptsSetting) {
  // The managed file's path is set, but nothing is written until later, so at first nothing is
  // managed.
  testing::ManagedFile managed(home.root() / "managed.json");
  GeneralSettingsView view(controller);
  auto* scan = child<QCheckBox>(&view, "scanSystemPrompts");
  EXPECT_TRUE(scan->isChecked());
  EXPECT_TRUE(scan->isEnabled());
  // A user click both unticks the box and stores false.
  scan->click();
  EXPECT_EQ(UserDefaults().boolean("scanSystemPrompts"), false);
  EXPECT_FALSE(scan->isChecked());

  // The organisation's value is only read on refresh(). It then shows checked and locked, while
  // the user's stored false is left as it was.
  managed.write(R"({"scanSystemPrompts": true})");
  view.refresh();
  EXPECT_TRUE(scan->isChecked());
  EXPECT_FALSE(scan->isEnabled());
  EXPECT_EQ(scan->toolTip(), "Set by your organization");
  EXPECT_EQ(UserDefaults().boolean("scanSystemPrompts"), false);  // the user's own value stays
}

TEST_F(SettingsViewTest, GeneralTabShowsDefaultsAndStoresChanges) {
  GeneralSettingsView view(controller);
  auto* port = child<QLineEdit>(&view, "portField");
  auto* launch = child<QCheckBox>(&view, "launchAtLogin");
  auto* notify = child<QCheckBox>(&view, "showNotifications");
  auto* quiet = child<QCheckBox>(&view, "quietMode");
  EXPECT_EQ(port->text(), "8484");  // a number, never grouped as a quantity
  EXPECT_EQ(port->toolTip(), "Requires proxy restart to take effect");
  EXPECT_FALSE(launch->isChecked());
  EXPECT_TRUE(notify->isChecked());
  EXPECT_FALSE(quiet->isChecked());
  EXPECT_TRUE(quiet->isEnabled());
  // existing: launch at login goes through the controller only on a user change.
  EXPECT_TRUE(controller.launchAtLoginCalls.empty());  // not on first appearance

  // Quiet mode is ticked first, while it is still enabled; turning notifications off then disables
  // it without clearing it.
  quiet->click();
  notify->click();
  UserDefaults defaults;
  EXPECT_EQ(defaults.boolean("showNotifications"), false);
  EXPECT_FALSE(quiet->isEnabled());
  EXPECT_TRUE(quiet->isChecked());  // its value is kept
  EXPECT_EQ(defaults.boolean("quietMode"), true);

  // Launch at login is both passed to the controller and stored.
  launch->click();
  EXPECT_EQ(controller.launchAtLoginCalls, std::vector<bool>{true});
  EXPECT_EQ(defaults.boolean("launchAtLogin"), true);

  // Ports are stored as entered, grouping separators accepted; text that is not a number is not.
  const std::vector<std::pair<QString, std::optional<int64_t>>> entries = {
      {"70000", 70000}, {"0", 0}, {"9,090", 9090}, {"eighty", 9090}};
  for (const auto& [typed, stored] : entries) {
    SCOPED_TRACE(typed.toStdString());
    // Focus plus editingFinished stands in for the user leaving the field.
    port->setFocus();
    port->setText(typed);
    emit port->editingFinished();
    EXPECT_EQ(defaults.integer("proxyPort"), stored);
    // The field is rewritten with the plain stored number, so "9,090" then reads "9090".
    EXPECT_EQ(port->text(), QString::number(*stored));
  }
}

TEST_F(SettingsViewTest, GeneralTabFollowsStoredValues) {
  // Values stored before construction are read when the view is built; notifications being off
  // leaves quiet mode disabled.
  UserDefaults().set("showNotifications", false);
  UserDefaults().set("proxyPort", 9443);
  GeneralSettingsView view(controller);
  EXPECT_EQ(child<QLineEdit>(&view, "portField")->text(), "9443");
  EXPECT_FALSE(child<QCheckBox>(&view, "showNotifications")->isChecked());
  EXPECT_FALSE(child<QCheckBox>(&view, "quietMode")->isEnabled());

  // A value stored elsewhere (another process) shows without any other trigger.
  UserDefaults().set("showNotifications", true);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return child<QCheckBox>(&view, "showNotifications")->isChecked(); }, 10000));
  EXPECT_TRUE(child<QCheckBox>(&view, "quietMode")->isEnabled());
}

class ProtectionTabTest : public SettingsViewTest {
 protected:
  // Gives "title=colour" for each of the three status rows, in this fixed title order, using the
  // colour of the title label's text.
  QStringList statusRows(ProtectionSettingsView& view) {
    QStringList rows;
    auto labels = view.findChildren<QLabel*>();
    for (const char* title : {"CA Certificate", "TLS Proxy", "Transparent Service"}) {
      for (int i = 0; i < labels.size(); ++i) {
        if (labels[i]->text() == title) {
          rows << QString(title) + "=" + labels[i]->palette().color(QPalette::WindowText).name();
        }
      }
    }
    return rows;
  }
  // Collects every label whose text starts with one of the known detail prefixes, so tests compare
  // the detail column without depending on the exact label objects.
  QStringList details(ProtectionSettingsView& view) {
    QStringList texts;
    for (QLabel* label : view.findChildren<QLabel*>()) {
      for (const char* known :
           {"Installed & Trusted", "Not installed", "Port ", "Stopped", "every program",
            "programs that follow", "Not active", "no desktop"}) {
        if (label->text().startsWith(known)) {
          texts << label->text();
        }
      }
    }
    return texts;
  }
  testing::ManagedFile managed{home.root() / "managed.json"};  // none written: not managed
};

TEST_F(ProtectionTabTest, NotSetUpShowsEnableProtectionAndNoCommandLineSection) {
  ProtectionSettingsView view(controller);
  // Not set up: only the enable button shows, with no command-line section and no managed notice.
  EXPECT_TRUE(child<QPushButton>(&view, "enableButton")->isVisibleTo(&view));
  EXPECT_FALSE(child<QPushButton>(&view, "uninstallButton")->isVisibleTo(&view));
  EXPECT_FALSE(child<QWidget>(&view, "cliSection")->isVisibleTo(&view));
  EXPECT_FALSE(child<QWidget>(&view, "managedNotice")->isVisibleTo(&view));
  // The certificate is not installed, the proxy is stopped, and the last two rows report not
  // active.
  EXPECT_EQ(details(view), (QStringList{"Not installed", "Stopped", "Not active", "Not active"}));
  child<QPushButton>(&view, "enableButton")->click();
  EXPECT_EQ(controller.setupCalls, 1);
}

TEST_F(ProtectionTabTest, SetUpAndRunningShowsRowsTheCommandAndUninstall) {
  // The chained assignment sets installed, running and extension all to true.
  controller.installed = controller.running = controller.extension = true;
  controller.caCert = home.appDataDirectory() / "ca.pem";
  controller.portValue = 9090;
  ProtectionSettingsView view(controller);
  // With no route states published, the transparent service row says it covers every program.
  EXPECT_EQ(details(view),
            (QStringList{"Installed & Trusted", "Port 9090",
                         "every program, through the transparent service", "Not active"}));
  // All three status titles turn green when everything is up.
  QString green = colors::green().name();
  EXPECT_EQ(statusRows(view), (QStringList{"CA Certificate=" + green, "TLS Proxy=" + green,
                                           "Transparent Service=" + green}));
  // With the controller's routes: each row says what it covers, or why it is down.
  controller.routeStates = {
      RouteState{RouteKind::transparentService, false, "the service does not answer", 0},
      RouteState{RouteKind::desktopAutoProxy, true, "", 3}};
  controller.publish();
  // The transparent service is down here, so its row shows the reason, which none of the detail
  // prefixes match, while the desktop route's coverage text does appear.
  EXPECT_EQ(details(view), (QStringList{"Installed & Trusted", "Port 9090",
                                        "programs that follow the desktop proxy settings"}));
  bool reasonShown = false;
  for (QLabel* label : view.findChildren<QLabel*>()) {
    reasonShown = reasonShown || label->text() == "the service does not answer";
  }
  EXPECT_TRUE(reasonShown);
  // With the routes cleared again, the command-line section appears.
  controller.routeStates.clear();
  controller.publish();
  EXPECT_TRUE(child<QWidget>(&view, "cliSection")->isVisibleTo(&view));
  bool commandShown = false;
  for (QLabel* label : view.findChildren<QLabel*>()) {
    if (label->text() == "eval \"$(kestrune env)\"") {
      // The shell command must be selectable with the mouse so it can be copied.
      commandShown = label->textInteractionFlags() & Qt::TextSelectableByMouse;
    }
  }
  EXPECT_TRUE(commandShown);
  auto* uninstall = child<QPushButton>(&view, "uninstallButton");
  EXPECT_TRUE(uninstall->isVisibleTo(&view));
  EXPECT_TRUE(uninstall->isEnabled());
  // When nothing is managed, uninstall is enabled and has no tooltip.
  EXPECT_EQ(uninstall->toolTip(), "");
  EXPECT_FALSE(child<QPushButton>(&view, "enableButton")->isVisibleTo(&view));

  // The row shows the port the proxy listens on; a newly typed one waits for the next start.
  controller.listening = 9090;
  // portValue is the configured port, listening the port in use; the row follows listening.
  controller.portValue = 9443;
  controller.publish();
  EXPECT_TRUE(details(view).contains("Port 9090"));
  controller.listening = 9443;
  controller.publish();
  EXPECT_TRUE(details(view).contains("Port 9443"));

  uninstall->click();
  EXPECT_EQ(controller.uninstallCalls, 1);
}

TEST_F(ProtectionTabTest, ManagedAndPreventedUninstallDisablesTheButton) {
  // preventUninstall is given as the string "yes" and still locks the button; the extra domain is
  // given in mixed case.
  managed.write(R"({"preventUninstall": "yes", "additionalDomains": ["LLM.Corp.Example"]})");
  controller.installed = true;
  ProtectionSettingsView view(controller);
  auto* uninstall = child<QPushButton>(&view, "uninstallButton");
  EXPECT_TRUE(uninstall->isVisibleTo(&view));
  EXPECT_FALSE(uninstall->isEnabled());
  EXPECT_EQ(uninstall->toolTip(), "Uninstall is disabled by your organization");
  EXPECT_TRUE(child<QWidget>(&view, "managedNotice")->isVisibleTo(&view));

  QStringList domains = view.shownDomains();
  QStringList sorted = domains;
  // Sorting a copy and comparing it with the original checks that the shown list is already
  // sorted.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(domains, sorted);
  // The managed domain is shown in lower case.
  EXPECT_TRUE(domains.contains("llm.corp.example"));
  // The number of shown domains equals SystemProxy::interceptedDomains(), read while the managed
  // file is in place.
  EXPECT_EQ(static_cast<size_t>(domains.size()), SystemProxy::interceptedDomains().size());
  // The page fits the window: the domain list is its only scrolling part.
  EXPECT_EQ(view.findChildren<QScrollArea*>().size(), 1);
}

class LogsTabTest : public SettingsViewTest {};

TEST_F(LogsTabTest, CountPlaceholderRowsAndClear) {
  LogsView view(controller);
  EXPECT_TRUE(view.showsPlaceholder());
  // The count has no singular form: one line reads "1 entries".
  EXPECT_EQ(view.countText(), "0 entries");

  // The second argument of logLine is false here; the row built from it gets the green shield
  // symbol below.
  controller.entries = {logLine("TLS proxy listening on 127.0.0.1:8484", false)};
  controller.publish();
  EXPECT_FALSE(view.showsPlaceholder());
  EXPECT_EQ(view.countText(), "1 entries");

  QString longLine;
  // Sixty numbered words make the message long enough to wrap past three lines at 300 pixels.
  for (int i = 0; i < 60; ++i) {
    longLine += "word" + QString::number(i) + " ";
  }
  // New lines go to the front of entries, and row 0 shows the front entry.
  controller.entries.push_front(
      logLine(("Blocked 1 injection(s) → api.openai.com: " + longLine).toStdString(), true));
  // The counters are set here so the clear check at the end can show they were left untouched.
  controller.statsValue = {5, 1};
  controller.publish();
  EXPECT_EQ(view.countText(), "2 entries");
  ASSERT_EQ(view.rowCount(), 2);
  auto symbolOf = [&](int row) {
    auto* symbol = view.row(row)->findChild<SymbolLabel*>("rowSymbol");
    return symbol->symbol() + "/" + symbol->color().name();
  };
  auto messageOf = [&](int row) { return view.row(row)->findChild<ElidedLabel*>("rowMessage"); };
  EXPECT_EQ(symbolOf(0), "exclamationmark.shield.fill/" + colors::red().name());
  EXPECT_EQ(symbolOf(1), "checkmark.shield/" + colors::green().name());
  // At 300 pixels the message is cut to three lines, the last ending in the Unicode ellipsis
  // U+2026.
  QStringList lines = messageOf(0)->shownLines(300);
  EXPECT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines.last().endsWith(QChar(0x2026)));
  EXPECT_EQ(messageOf(1)->shownLines(300), QStringList{"TLS proxy listening on 127.0.0.1:8484"});
  // Time of day only.
  QLabel* time = view.row(0)->findChild<QLabel*>("rowTime");
  EXPECT_EQ(time->text(), LogsView::timeOfDay(controller.entries[0].timestamp));
  // The time has no year in it, which rules out a full date format.
  EXPECT_FALSE(time->text().contains(QString::number(QDate::currentDate().year())));

  // A new line at the top with the oldest dropped (the controller's cap): rows follow.
  controller.entries.push_front(logLine("Proxy stopped", false));
  controller.entries.pop_back();
  controller.publish();
  ASSERT_EQ(view.rowCount(), 2);
  EXPECT_EQ(messageOf(0)->text(), "Proxy stopped");
  EXPECT_TRUE(messageOf(1)->text().startsWith("Blocked 1 injection(s)"));

  // Clear asks the controller to clear the logs, and the view empties at once, without waiting for
  // a publish.
  child<QPushButton>(&view, "clearButton")->click();
  EXPECT_EQ(controller.calls.back(), "clearLogs");
  EXPECT_TRUE(view.showsPlaceholder());
  EXPECT_EQ(view.countText(), "0 entries");
  EXPECT_EQ(controller.statsValue, (ProxyStats{5, 1}));  // counters untouched
}

TEST_F(SettingsViewTest, AboutShowsTheVersionAndDisablesUpdatesWithoutAFeed) {
  // An empty version string falls back to 0.1.0.
  EXPECT_EQ(AboutView::versionText(""), "0.1.0");
  EXPECT_EQ(AboutView::versionText("2.3.4"), "2.3.4");
  // With an empty configuration there is no feed, so the updates button is shown but disabled.
  AutoUpdater noFeed({});
  AboutView about(noFeed);
  EXPECT_TRUE(child<QLabel>(&about, "versionText")->text().startsWith("Version "));
  auto* updates = child<QPushButton>(&about, "updatesButton");
  EXPECT_TRUE(updates->isVisibleTo(&about));
  EXPECT_FALSE(updates->isEnabled());
  AboutView withFeed(updater);
  EXPECT_TRUE(child<QPushButton>(&withFeed, "updatesButton")->isEnabled());
  bool statement = false;
  for (QLabel* label : about.findChildren<QLabel*>()) {
    statement |= label->text() == "All detection runs locally.\nNo data ever leaves your machine.";
  }
  EXPECT_TRUE(statement);
}

// Each listed symbol must be in the table and draw at 32 pixels in the given tint.
TEST(SymbolTableTest, EverySymbolHasArtworkThatDraws) {
  const QStringList used = {"shield.checkered",
                            "shield.slash",
                            "exclamationmark.triangle.fill",
                            "magnifyingglass",
                            "arrow.up.right.square",
                            "lock.shield",
                            "stop.fill",
                            "arrow.counterclockwise",
                            "play.fill",
                            "arrow.triangle.2.circlepath",
                            "gear",
                            "checkmark.shield.fill",
                            "doc.text",
                            "info.circle",
                            "checkmark.circle.fill",
                            "xmark.circle",
                            "building.2",
                            "exclamationmark.shield.fill",
                            "checkmark.shield"};
  for (const QString& name : used) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_TRUE(symbols::names().contains(name));
    // Pixels with alpha above 128 count as ink, and each must match the tint's red and green
    // within 3. More than 20 ink pixels are required, so a blank image fails.
    QImage image = symbols::pixmap(name, 32, QColor(200, 10, 10)).toImage();
    ASSERT_FALSE(image.isNull());
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        QColor pixel = image.pixelColor(x, y);
        if (pixel.alpha() > 128) {
          ++inked;
          EXPECT_NEAR(pixel.red(), 200, 3);
          EXPECT_NEAR(pixel.green(), 10, 3);
        }
      }
    }
    EXPECT_GT(inked, 20);
  }
  // A name missing from the table gives a null pixmap.
  EXPECT_TRUE(symbols::pixmap("no.such.symbol", 16, Qt::black).isNull());
}

}  // namespace
}  // namespace kestrune
