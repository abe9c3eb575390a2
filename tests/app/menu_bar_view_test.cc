// The panel against a fake controller: status text and colour per state, which control
// form shows, the counters and their colours, the latest-block rule, the actions, and the
// scan-log export.
#include "app/menu_bar_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QToolButton>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/elided_label.h"
#include "app/fake_controller.h"
#include "app/scan_log_export.h"
#include "app/text_styles.h"
#include "app/view_parts.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::FakeController;
using testing::logLine;
using testing::TempHome;

// The error text set on the controller in the error cases; the banner's errorText must show it
// verbatim.
constexpr const char kPortInUse[] =
    "Port is already in use. Change the port in Settings or close the other app.";

// Returns the first QToolButton under view whose text matches exactly, or nullptr when none does.
QToolButton* button(QWidget& view, const QString& text) {
  for (QToolButton* candidate : view.findChildren<QToolButton*>()) {
    if (candidate->text() == text) {
      return candidate;
    }
  }
  return nullptr;
}

// The titles of the visible control buttons, top to bottom.
QStringList visibleButtons(QWidget& view) {
  QStringList titles;
  for (QToolButton* candidate : view.findChildren<QToolButton*>()) {
    // isVisibleTo(&view) judges visibility relative to the view, so this works even though the
    // view is never shown on screen.
    if (candidate->isVisibleTo(&view)) {
      titles << candidate->text();
    }
  }
  return titles;
}

class MenuBarViewTest : public ::testing::Test {
 protected:
  // Gives each test its own home, so the export written when the latest-block banner is clicked
  // lands in a fresh app data directory.
  TempHome home;
  FakeController controller;
  // A feed URL is set so that views from makeView have Check for Updates enabled;
  // CheckForUpdatesIsDisabledWithoutAFeed compares this with an updater that has no feed.
  AutoUpdater updater{{"https://updates.invalid/feed.json", "", "0.1.0", {}}};
  std::vector<std::filesystem::path> opened;
  int settingsOpened = 0;
  // quit copies controller.calls at the moment it runs, so a test can tell which controller calls
  // happened before quit was invoked.
  std::vector<std::string> quitAfter;  // controller calls seen when quit ran

  // Every view shares the fixture's controller and updater, and its actions record into fixture
  // fields instead of opening windows or files.
  std::unique_ptr<MenuBarView> makeView() {
    MenuBarView::Actions actions;
    actions.openSettings = [this] { ++settingsOpened; };
    actions.quit = [this] { quitAfter = controller.calls; };
    actions.openFile = [this](const std::filesystem::path& path) { opened.push_back(path); };
    auto view = std::make_unique<MenuBarView>(controller, updater, actions);
    return view;
  }
};

TEST_F(MenuBarViewTest, StatusTextColourAndControlFormFollowTheControllerState) {
  // Each case sets installed, running and error, publishes, then checks the status label, the dot
  // colour, the label colour, the visible buttons, the counters section and the error banner.
  struct Case {
    const char* name;
    bool installed, running;
    bool error;
    const char* status;
    QColor color;
    QStringList controls;
    bool counters;
  };
  // Every state ends with these three buttons; each case puts its state-dependent controls in
  // front of them.
  const QStringList tail = {"Check for Updates...", "Settings...", "Quit Kestrune"};
  const std::vector<Case> cases = {
      {"not set up", false, false, false, "Not Configured", colors::secondaryText(),
       QStringList{"Enable Protection"} + tail, false},
      {"set up, stopped", true, false, false, "Stopped", colors::secondaryText(),
       QStringList{"Start Protection"} + tail, false},
      {"running", true, true, false, "Active", colors::green(),
       QStringList{"Stop Protection", "Reset Stats"} + tail, true},
      {"running with an error", true, true, true, "Error", colors::red(),
       QStringList{"Stop Protection", "Reset Stats"} + tail, true},
      {"bind failed", true, false, true, "Error", colors::red(),
       QStringList{"Start Protection"} + tail, false},
  };
  // One view is reused across all the cases, so each publish must fully redo it from the previous
  // state; for example, going from "running with an error" to "bind failed" must hide Stop
  // Protection and Reset Stats again.
  auto view = makeView();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller.installed = c.installed;
    controller.running = c.running;
    controller.error = c.error ? std::optional<std::string>(kPortInUse) : std::nullopt;
    controller.publish();
    auto* status = view->findChild<QLabel*>("statusText");
    EXPECT_EQ(status->text().toStdString(), c.status);
    EXPECT_EQ(view->findChild<StatusDot*>("statusDot")->color(), c.color);
    // The dot is green while running without an error, but the label text itself is red only with
    // an error and is secondary text otherwise.
    EXPECT_EQ(status->palette().color(QPalette::WindowText),
              c.error ? colors::red() : colors::secondaryText());
    EXPECT_EQ(visibleButtons(*view), c.controls);
    // The counters show whenever the proxy is running, including with an error, and never when it
    // is stopped.
    EXPECT_EQ(view->findChild<QWidget*>("runningSection")->isVisibleTo(view.get()), c.counters);
    QWidget* banner = view->findChild<QWidget*>("errorBanner");
    EXPECT_EQ(banner->isVisibleTo(view.get()), c.error);
    if (c.error) {
      EXPECT_EQ(view->findChild<QLabel*>("errorText")->text().toStdString(), kPortInUse);
      // The banner sits above the counters.
      EXPECT_LT(banner->y(), view->findChild<QWidget*>("runningSection")->y() + 1);
    }
  }
  // The width stays kWidth after all of the state changes.
  EXPECT_EQ(view->width(), MenuBarView::kWidth);
}

// The shell route is up in every case, yet with neither the service nor the desktop route up the
// status is Not Routed, so the shell route alone does not count as routed.
TEST_F(MenuBarViewTest, RunningIsGreenOnlyWithARouteUpAndSaysWhyNot) {
  controller.installed = controller.running = true;
  const std::string noService = UnavailableExtensionManager::kUnavailableMessage;
  struct Case {
    const char* name;
    bool serviceUp, desktopUp;
    const char* status;
    QColor color;
    const char* routesText;  // a part of it
  } cases[] = {
      {"no route", false, false, "Not Routed", colors::orange(), "sudo cmake --install"},
      {"desktop only", false, true, "Partly Routed", colors::green(), "eval \"$(kestrune env)\""},
      {"service", true, false, "Active", colors::green(), "✓ Transparent service"},
  };
  auto view = makeView();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service's message is the unavailable text exactly when it is down, so the routes text
    // can be checked for it.
    controller.routeStates = {
        RouteState{RouteKind::transparentService, c.serviceUp, c.serviceUp ? "" : noService, 0},
        RouteState{RouteKind::desktopAutoProxy, c.desktopUp,
                   c.desktopUp ? "" : "no desktop proxy settings found", 0},
        RouteState{RouteKind::shell, true, "", std::nullopt}};
    controller.publish();
    EXPECT_EQ(view->findChild<QLabel*>("statusText")->text().toStdString(), c.status);
    EXPECT_EQ(view->findChild<StatusDot*>("statusDot")->color(), c.color);
    QLabel* routes = view->findChild<QLabel*>("routesText");
    EXPECT_TRUE(routes->isVisibleTo(view.get()));
    EXPECT_THAT(routes->text().toStdString(), ::testing::HasSubstr(c.routesText));
    if (!c.serviceUp) {
      EXPECT_THAT(routes->text().toStdString(), ::testing::HasSubstr(noService));
    }
  }
}

TEST_F(MenuBarViewTest, CountersShowTheStatsAndTheBlockedBadgeTurnsRedFromOneBlock) {
  controller.installed = controller.running = true;
  // Set before makeView with no publish, so the badges must show the state the view reads at
  // construction: 42 scanned, 0 blocked.
  controller.statsValue = {42, 0};
  auto view = makeView();
  auto* scanned = view->findChild<StatBadge*>("scannedBadge");
  auto* blocked = view->findChild<StatBadge*>("blockedBadge");
  EXPECT_EQ(scanned->value(), "42");
  EXPECT_EQ(scanned->label(), "Scanned");
  EXPECT_EQ(scanned->color(), colors::blue());
  EXPECT_EQ(blocked->value(), "0");
  EXPECT_EQ(blocked->label(), "Blocked");
  EXPECT_EQ(blocked->color(), colors::green());

  // Going from 0 to 3 blocked turns the badge from green to red; the scanned badge stays blue.
  controller.statsValue = {43, 3};
  controller.publish();
  EXPECT_EQ(blocked->value(), "3");
  EXPECT_EQ(blocked->color(), colors::red());
}

// A line counts only if it is flagged blocked and its message carries "Blocked" with a capital B;
// the first match in the deque wins, and the deque holds the newest entry first.
TEST_F(MenuBarViewTest, LatestBlockIsTheNewestBlockedEntryMentioningBlocked) {
  struct Case {
    const char* name;
    std::deque<LogEntry> logs;
    std::optional<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"only clean lines",
       {logLine("Proxy stopped", false), logLine("Blocked word, not blocked", false)},
       std::nullopt},
      {"blocked line of another kind is skipped",
       {logLine("Proxy failed: Port is already in use.", true),
        logLine("Blocked 1 injection(s) → api.openai.com: a", true)},
       "Blocked 1 injection(s) → api.openai.com: a"},
      {"newer match wins",
       {logLine("Blocked 2 injection(s) → api.anthropic.com: b, c", true),
        logLine("Blocked 1 injection(s) → api.openai.com: a", true)},
       "Blocked 2 injection(s) → api.anthropic.com: b, c"},
      {"case-sensitive", {logLine("blocked lower case", true)}, std::nullopt},
  };
  controller.installed = controller.running = true;
  auto view = makeView();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The static rule is checked directly, then the same logs go through the view to check the
    // banner.
    std::optional<LogEntry> latest = MenuBarView::latestBlock(c.logs);
    EXPECT_EQ(latest ? std::optional<std::string>(latest->message) : std::nullopt, c.shown);
    controller.entries = c.logs;
    controller.publish();
    auto* banner = view->findChild<QWidget*>("latestBlockBanner");
    EXPECT_EQ(banner->isVisibleTo(view.get()), c.shown.has_value());
    if (c.shown) {
      EXPECT_EQ(view->findChild<ElidedLabel*>("latestBlockText")->text().toStdString(), *c.shown);
      // latestBlockText is an ElidedLabel whose text() still holds the full message, and the
      // banner's accessible name is that same full string.
      EXPECT_EQ(banner->accessibleName().toStdString(), *c.shown);
    }
  }
}

TEST_F(MenuBarViewTest, ButtonsCallTheControllerAndQuitStopsFirst) {
  auto view = makeView();
  button(*view, "Enable Protection")->click();
  EXPECT_EQ(controller.setupCalls, 1);

  controller.installed = true;
  controller.publish();
  QToolButton* start = button(*view, "Start Protection");
  // Start and Stop share Ctrl+S; only one of them is visible at a time.
  EXPECT_EQ(start->shortcut(), QKeySequence("Ctrl+S"));
  start->click();
  EXPECT_EQ(controller.startCalls, 1);

  controller.running = true;
  controller.statsValue = {10, 4};
  controller.entries = {logLine("Blocked 4 injection(s) → api.openai.com: x", true)};
  controller.publish();
  QToolButton* stop = button(*view, "Stop Protection");
  EXPECT_EQ(stop->shortcut(), QKeySequence("Ctrl+S"));
  // Reset Stats goes through setStats with zeroed stats, not clearLogs, so the single log entry
  // and the latest-block banner remain while the blocked badge reads 0.
  button(*view, "Reset Stats")->click();
  EXPECT_EQ(controller.statsValue, ProxyStats{});
  EXPECT_EQ(controller.entries.size(), 1u);  // the log and its banner stay
  EXPECT_TRUE(view->findChild<QWidget*>("latestBlockBanner")->isVisibleTo(view.get()));
  EXPECT_EQ(view->findChild<StatBadge*>("blockedBadge")->value(), "0");
  stop->click();
  EXPECT_EQ(controller.stopCalls, 1);

  QToolButton* settings = button(*view, "Settings...");
  EXPECT_EQ(settings->shortcut(), QKeySequence("Ctrl+,"));
  settings->click();
  EXPECT_EQ(settingsOpened, 1);

  QToolButton* quit = button(*view, "Quit Kestrune");
  EXPECT_EQ(quit->shortcut(), QKeySequence("Ctrl+Q"));
  // The Quit button carries no symbol property, only a title.
  EXPECT_TRUE(quit->property("symbol").isNull());  // a title only
  // calls is cleared so that quitAfter holds only what the quit click caused; the expected
  // {"stop"} shows that stop runs before the quit action.
  controller.calls.clear();
  quit->click();
  EXPECT_EQ(quitAfter, std::vector<std::string>{"stop"});
}

TEST_F(MenuBarViewTest, CheckForUpdatesIsDisabledWithoutAFeed) {
  // An updater with no feed, and a view built with empty Actions.
  AutoUpdater noFeed({});
  MenuBarView view(controller, noFeed, {});
  QToolButton* updates = button(view, "Check for Updates...");
  ASSERT_NE(updates, nullptr);
  EXPECT_TRUE(updates->isVisibleTo(&view));
  EXPECT_FALSE(updates->isEnabled());
  auto withFeed = makeView();
  EXPECT_TRUE(button(*withFeed, "Check for Updates...")->isEnabled());
}

// The header is the title line, a Generated line, 80 '=' characters and a blank line; with no
// entries nothing follows it.
TEST(ScanLogExportTest, EmptyListGivesTheHeaderOnly) {
  auto now = std::chrono::system_clock::now();
  std::string text = scan_log_export::text({}, now);
  EXPECT_EQ(text, "KESTRUNE SCAN LOG\nGenerated: " + scan_log_export::formatTimestamp(now) + "\n" +
                      std::string(80, '=') + "\n\n");
  // formatTimestamp yields YYYY-MM-DD HH:MM:SS.
  EXPECT_TRUE(std::regex_match(scan_log_export::formatTimestamp(now),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
}

TEST(ScanLogExportTest, EntriesInListOrderWithTheirTimeAndKind) {
  TempHome home;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // tm_mon counts from 0, so 2 is March, and tm_year counts from 1900; timegm reads the fields as
  // UTC, and TZ is pinned to UTC above so the formatted times equal this moment on any host.
  std::tm moment{};
  moment.tm_year = 2026 - 1900;
  moment.tm_mon = 2;
  moment.tm_mday = 7;
  moment.tm_hour = 15;
  moment.tm_min = 4;
  moment.tm_sec = 5;
  auto older = std::chrono::system_clock::from_time_t(timegm(&moment));
  LogEntry newer = logLine("Blocked 1 injection(s) → api.openai.com: x", true);
  // 3661 s is 1 h 1 min 1 s, so 15:04:05 becomes 16:05:06.
  newer.timestamp = older + std::chrono::seconds(3661);
  LogEntry old = logLine("TLS proxy listening on 127.0.0.1:8484", false);
  old.timestamp = older;
  // The entries are given newest first and printed in that order without sorting; the Generated
  // line uses the time passed as the second argument.
  std::string text = scan_log_export::text({newer, old}, older);
  EXPECT_EQ(text,
            "KESTRUNE SCAN LOG\n"
            "Generated: 2026-03-07 15:04:05\n" +
                std::string(80, '=') +
                "\n\n"
                "[2026-03-07 16:05:06] [BLOCKED] Blocked 1 injection(s) → api.openai.com: x\n"
                "[2026-03-07 15:04:05] [OK] TLS proxy listening on 127.0.0.1:8484\n");
  ::unsetenv("TZ");
  ::tzset();
}

// The click writes the export to kestrune.log in the app data directory, replacing any earlier
// file, and then passes that path to openFile.
TEST_F(MenuBarViewTest, ClickingTheLatestBlockWritesTheExportAndOpensIt) {
  controller.installed = controller.running = true;
  controller.entries = {logLine("Blocked 1 injection(s) → api.openai.com: x", true),
                        logLine("TLS proxy listening on 127.0.0.1:8484", false)};
  auto view = makeView();
  // An earlier export is replaced.
  testing::writeTextFile(home.appDataDirectory() / "kestrune.log", "old export");
  static_cast<QAbstractButton*>(view->findChild<QWidget*>("latestBlockBanner"))->click();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], home.appDataDirectory() / "kestrune.log");
  std::ifstream file(opened[0]);
  std::stringstream contents;
  contents << file.rdbuf();
  std::string text = contents.str();
  // rfind with position 0 is a starts-with check, so the earlier "old export" text must be gone
  // rather than kept ahead of the header.
  EXPECT_EQ(text.rfind("KESTRUNE SCAN LOG\nGenerated: ", 0), 0u);
  // The trailing "\n[" shows that another entry follows the blocked line, i.e. entries keep their
  // list order.
  EXPECT_NE(text.find("] [BLOCKED] Blocked 1 injection(s) → api.openai.com: x\n["),
            std::string::npos);
  EXPECT_NE(text.find("] [OK] TLS proxy listening on 127.0.0.1:8484\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
