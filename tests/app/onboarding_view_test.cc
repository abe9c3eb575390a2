// Onboarding against a fake controller: the steps, the set-up button and its spinner, the
// error line, and finishing with "Skip for Now" or "Done".
#include "app/onboarding_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "app/fake_controller.h"
#include "app/view_parts.h"
#include "platform/user_defaults.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::FakeController;
using testing::TempHome;

class OnboardingViewTest : public ::testing::Test {
 protected:
  // Searches the whole widget tree under the view by object name, not only its direct children.
  QPushButton* find(const char* name) { return view->findChild<QPushButton*>(name); }
  // Uses isVisibleTo(view) rather than isVisible(): this is true when the button would show if the
  // view did, so tests that never call show() can still check which form is laid out.
  bool shown(const char* name) { return find(name)->isVisibleTo(view.get()); }
  QString text(const char* name) { return view->findChild<QLabel*>(name)->text(); }
  // Returns std::nullopt when the flag was never stored, which the skip test tells apart from
  // false.
  std::optional<bool> completed() {
    return UserDefaults().boolean(settings::kHasCompletedOnboarding);
  }

  TempHome home;
  FakeController controller;
  // Members are built in declaration order, so the temporary home and the fake controller exist
  // before the view that takes the controller by reference, and they outlive it.
  std::unique_ptr<OnboardingView> view = std::make_unique<OnboardingView>(controller);
};

// The isVisible() checks here need the show() call below, because isVisible() is false for any
// widget whose window is not shown.
TEST_F(OnboardingViewTest, WelcomeStepThenTheSetUpForm) {
  view->show();
  EXPECT_EQ(view->size(), QSize(480, 380));
  EXPECT_EQ(view->windowTitle(), "Welcome to Kestrune");
  auto* indicator = view->findChild<StepIndicator*>();
  EXPECT_EQ(view->currentStep(), 0);
  EXPECT_TRUE(indicator->highlighted(0));
  EXPECT_FALSE(indicator->highlighted(1));
  EXPECT_TRUE(find("continueButton")->isVisible());

  find("continueButton")->click();
  EXPECT_EQ(view->currentStep(), 1);
  // Steps light up cumulatively: after Continue, step 0 stays highlighted along with step 1.
  EXPECT_TRUE(indicator->highlighted(0));
  EXPECT_TRUE(indicator->highlighted(1));
  EXPECT_EQ(text("protectionTitle"), "Enable Protection");
  // Only the opening of the text is pinned, so the rest of the sentence can change without
  // breaking the test.
  EXPECT_TRUE(
      text("protectionText").startsWith("Kestrune will install a local security certificate"));
  EXPECT_TRUE(find("setupButton")->isVisible());
  EXPECT_EQ(find("setupButton")->text(), "Enable Protection");
  EXPECT_TRUE(find("skipButton")->isVisible());
  EXPECT_FALSE(find("doneButton")->isVisible());
  EXPECT_FALSE(view->findChild<QLabel*>("errorText")->isVisible());
}

// The proxy is running but every route is down, so the view must not claim protection.
TEST_F(OnboardingViewTest, RunningWithNoRouteIsNotProtectedAndNamesTheNextStep) {
  controller.running = true;
  // The first route carries the unavailable-extension message, and the text is expected to carry
  // the install command for it; the second route's own reason is expected to appear verbatim.
  controller.routeStates = {
      RouteState{RouteKind::transparentService, false,
                 UnavailableExtensionManager::kUnavailableMessage, std::nullopt},
      RouteState{RouteKind::desktopAutoProxy, false, "no desktop proxy settings found",
                 std::nullopt}};
  // publish() is how the view learns of the fake's state; every change to the fake's fields in
  // these tests is followed by it.
  controller.publish();
  find("continueButton")->click();
  EXPECT_EQ(text("protectionTitle"), "Not Routed");
  EXPECT_THAT(text("protectionText").toStdString(),
              ::testing::HasSubstr("sudo cmake --install build/release"));
  EXPECT_THAT(text("protectionText").toStdString(),
              ::testing::HasSubstr("no desktop proxy settings found"));

  // Bringing only the desktop route up, with its reason cleared, is enough to turn the title to
  // protected.
  controller.routeStates[1].up = true;
  controller.routeStates[1].reason.clear();
  controller.publish();
  EXPECT_EQ(text("protectionTitle"), "You're Protected");
  EXPECT_THAT(text("protectionText").toStdString(),
              ::testing::HasSubstr("programs that follow the desktop proxy settings"));
}

// No route states are set here, so running alone gives the protected form with the generic
// scanning text.
TEST_F(OnboardingViewTest, ContinueWhileRunningShowsProtectedAndDone) {
  controller.running = true;
  controller.publish();
  find("continueButton")->click();
  EXPECT_EQ(text("protectionTitle"), "You're Protected");
  EXPECT_EQ(text("protectionText"),
            "Kestrune is scanning AI traffic. The shield icon in the system tray shows its state.");
  EXPECT_TRUE(shown("doneButton"));
  EXPECT_FALSE(shown("setupButton"));
  EXPECT_FALSE(shown("skipButton"));

  // Done both stores the completion flag and hides the window.
  find("doneButton")->click();
  EXPECT_EQ(completed(), true);
  EXPECT_FALSE(view->isVisible());
}

// The fake runs onSetup synchronously inside the click, so the lambda sees the button and spinner
// while set-up is still in progress.
TEST_F(OnboardingViewTest, SetUpDisablesTheButtonWhileItRunsAndShowsAFailure) {
  find("continueButton")->click();
  bool disabledDuringSetup = false;
  bool busyDuringSetup = false;
  controller.onSetup = [&] {
    disabledDuringSetup = !find("setupButton")->isEnabled();
    busyDuringSetup = view->isSettingUp() && find("setupButton")->text().isEmpty() &&
                      view->findChild<Spinner*>()->isVisibleTo(view.get());
    // The error is published before the callback returns, so the view shows the failure once the
    // click has finished.
    controller.error = "CA installation was cancelled.";
    controller.publish();
  };
  find("setupButton")->click();
  EXPECT_EQ(controller.setupCalls, 1);
  EXPECT_TRUE(disabledDuringSetup);
  EXPECT_TRUE(busyDuringSetup);
  // After set-up returns, the button is enabled again and the busy state is cleared.
  EXPECT_TRUE(find("setupButton")->isEnabled());
  EXPECT_FALSE(view->isSettingUp());
  auto* error = view->findChild<QLabel*>("errorText");
  EXPECT_TRUE(error->isVisibleTo(view.get()));
  EXPECT_EQ(error->text(), "CA installation was cancelled.");
  EXPECT_EQ(error->palette().color(QPalette::WindowText), colors::red());

  // Protection started elsewhere: the protected form replaces the set-up form.
  controller.error.reset();
  // Clearing the error and reporting running swaps in the protected form, which must also hide the
  // old error line.
  controller.running = true;
  controller.publish();
  EXPECT_TRUE(shown("doneButton"));
  EXPECT_FALSE(error->isVisibleTo(view.get()));
}

TEST_F(OnboardingViewTest, SkipRecordsCompletionClosesAndSetsNothingUp) {
  view->show();
  find("continueButton")->click();
  // Reaching the set-up step alone stores nothing; only finishing does.
  EXPECT_EQ(completed(), std::nullopt);
  find("skipButton")->click();
  EXPECT_EQ(completed(), true);
  EXPECT_FALSE(view->isVisible());
  // Skipping must never start set-up.
  EXPECT_EQ(controller.setupCalls, 0);

  // A new window starts at the welcome step again.
  OnboardingView again(controller);
  // The stored completion flag does not carry the step over to a new window: it starts at the
  // welcome step.
  EXPECT_EQ(again.currentStep(), 0);
}

}  // namespace
}  // namespace kestrune
