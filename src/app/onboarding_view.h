#ifndef KESTRUNE_APP_ONBOARDING_VIEW_H_
#define KESTRUNE_APP_ONBOARDING_VIEW_H_

#include <QWidget>
#include <functional>

#include "app/app_controller.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace kestrune {

class SymbolLabel;
class Spinner;
class StepIndicator;

// The first-run window, 480 x 380: a welcome step, then a protection step that sets
// protection up with one button (or is skipped). "Done" and "Skip for Now" store
// "hasCompletedOnboarding" = true and close the window. Its steps start afresh with every
// new view. GUI thread only.
class OnboardingView : public QWidget {
 public:
  static constexpr int kWidth = 480;
  static constexpr int kHeight = 380;

  explicit OnboardingView(AppController& controller, QWidget* parent = nullptr);

  int currentStep() const { return step; }
  bool isSettingUp() const { return settingUp || controller.isSettingUp(); }

  void refresh();

 private:
  void finish();
  void runSetup();

  AppController& controller;
  int step = 0;
  bool settingUp = false;

  StepIndicator* indicator;
  QStackedWidget* steps;
  SymbolLabel* protectionSymbol;
  QLabel* protectionTitle;
  QLabel* protectionText;
  QLabel* errorLabel;
  QPushButton* doneButton;
  QPushButton* setupButton;
  Spinner* spinner;
  QPushButton* skipButton;
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_ONBOARDING_VIEW_H_
