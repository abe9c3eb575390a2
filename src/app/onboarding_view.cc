/*
 * Runs the two-step first-run window. The welcome page's Continue moves `step` to 1. The
 * protection page then shows one of three states drawn from the controller: not running (offer
 * set-up or skip), running but not protected (warning with the next step), or protected. `refresh`
 * derives all of this from `step`, the local `settingUp` flag and the controller, and runs again
 * on every controller change. Both Done and Skip go through `finish`, which records completion in
 * user defaults before closing.
 */
#include "app/onboarding_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/view_parts.h"
#include "platform/user_defaults.h"

namespace kestrune {
namespace {

// Builds a centred, word-wrapped body paragraph in the secondary text colour, used for the
// explanation texts on both steps.
QLabel* paragraph(const QString& text, QWidget* parent) {
  QLabel* label = makeLabel(text, TextStyle::body, colors::secondaryText(), parent);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // The step is 416 wide inside its padding: 18 on each side leaves a 380-wide text.
  label->setContentsMargins(18, 0, 18, 0);
  return label;
}

// Builds the accent-coloured default button used for Continue, Done and Enable Protection. Its
// font is 8% larger than the default.
QPushButton* prominentButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setDefault(true);
  button->setAccessibleName(text);
  button->setMinimumHeight(30);
  button->setMinimumWidth(180);
  QFont font = button->font();
  font.setPointSizeF(font.pointSizeF() * 1.08);
  button->setFont(font);
  QColor accent = colors::accent();
  // The style sheet fills in four colours: the accent background, the palette's highlighted-text
  // colour for the label, a border 40% darker for focus, and a background 30% lighter when
  // disabled.
  button->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: "
                     "6px; padding: 6px 18px; }"
                     "QPushButton:focus { border: 2px solid %3; }"
                     "QPushButton:disabled { background: %4; }")
          .arg(accent.name(), QApplication::palette().color(QPalette::HighlightedText).name(),
               accent.darker(140).name(), accent.lighter(130).name()));
  return button;
}

}  // namespace

OnboardingView::OnboardingView(AppController& controller, QWidget* parent)
    : QWidget(parent), controller(controller) {
  setWindowTitle(QStringLiteral("Welcome to Kestrune"));
  setFixedSize(kWidth, kHeight);
  auto* outer = new QVBoxLayout(this);
  outer->setSpacing(0);
  outer->setContentsMargins(0, 0, 0, 0);

  auto* indicatorRow = new QHBoxLayout();
  indicatorRow->setContentsMargins(16, 20, 16, 0);
  // The step indicator is created for two steps, matching the two pages added to `steps` below.
  indicator = new StepIndicator(2, this);
  indicatorRow->addWidget(indicator);
  outer->addLayout(indicatorRow);

  steps = new QStackedWidget(this);
  outer->addWidget(steps, 1);

  // Welcome step.
  auto* welcome = new QWidget(steps);
  auto* welcomeStack = new QVBoxLayout(welcome);
  welcomeStack->setContentsMargins(32, 32, 32, 32);
  welcomeStack->setSpacing(16);
  welcomeStack->addStretch(1);
  welcomeStack->addWidget(
      new SymbolLabel(QStringLiteral("shield.checkered"), colors::accent(), 64, welcome), 0,
      Qt::AlignHCenter);
  QLabel* welcomeTitle = makeLabel(QStringLiteral("Welcome to Kestrune"), TextStyle::title,
                                   colors::primaryText(), welcome, true);
  welcomeStack->addWidget(welcomeTitle, 0, Qt::AlignHCenter);
  welcomeStack->addWidget(
      paragraph(QStringLiteral(
                    "Kestrune scans all AI API traffic on this computer for prompt injections. "
                    "Everything runs locally — no data ever leaves your machine."),
                welcome),
      0);
  welcomeStack->addStretch(1);
  QPushButton* continueButton = prominentButton(QStringLiteral("Continue"), welcome);
  continueButton->setObjectName("continueButton");
  welcomeStack->addWidget(continueButton, 0, Qt::AlignHCenter);
  // Continue only moves forward. No control here sets `step` back to 0, and a new view starts
  // again at 0.
  connect(continueButton, &QPushButton::clicked, this, [this] {
    step = 1;
    refresh();
  });
  steps->addWidget(welcome);

  // Protection step.
  auto* protection = new QWidget(steps);
  auto* protectionStack = new QVBoxLayout(protection);
  protectionStack->setContentsMargins(32, 32, 32, 32);
  protectionStack->setSpacing(16);
  protectionStack->addStretch(1);
  protectionSymbol =
      new SymbolLabel(QStringLiteral("lock.shield"), colors::accent(), 56, protection);
  protectionStack->addWidget(protectionSymbol, 0, Qt::AlignHCenter);
  protectionTitle =
      makeLabel(QString(), TextStyle::title2, colors::primaryText(), protection, true);
  protectionTitle->setObjectName("protectionTitle");
  protectionStack->addWidget(protectionTitle, 0, Qt::AlignHCenter);
  protectionText = paragraph(QString(), protection);
  protectionText->setObjectName("protectionText");
  protectionStack->addWidget(protectionText);
  errorLabel = makeLabel(QString(), TextStyle::caption, colors::red(), protection);
  errorLabel->setObjectName("errorText");
  errorLabel->setWordWrap(true);
  errorLabel->setAlignment(Qt::AlignHCenter);
  errorLabel->setContentsMargins(18, 0, 18, 0);
  protectionStack->addWidget(errorLabel);
  protectionStack->addStretch(1);

  doneButton = prominentButton(QStringLiteral("Done"), protection);
  doneButton->setObjectName("doneButton");
  protectionStack->addWidget(doneButton, 0, Qt::AlignHCenter);
  // Done is shown only while the proxy is running. Skip is shown only while it is not. Both end in
  // `finish`.
  connect(doneButton, &QPushButton::clicked, this, [this] { finish(); });

  setupButton = prominentButton(QStringLiteral("Enable Protection"), protection);
  setupButton->setObjectName("setupButton");
  // The spinner sits in a layout inside the set-up button itself. `refresh` clears the button's
  // text while busy, so only the spinner shows there.
  auto* spinnerRow = new QHBoxLayout(setupButton);
  spinnerRow->setContentsMargins(0, 0, 0, 0);
  spinner = new Spinner(16, setupButton);
  spinnerRow->addWidget(spinner, 0, Qt::AlignCenter);
  spinner->hide();
  protectionStack->addWidget(setupButton, 0, Qt::AlignHCenter);
  connect(setupButton, &QPushButton::clicked, this, [this] { runSetup(); });

  skipButton = new QPushButton(QStringLiteral("Skip for Now"), protection);
  skipButton->setObjectName("skipButton");
  skipButton->setAccessibleName(skipButton->text());
  protectionStack->addWidget(skipButton, 0, Qt::AlignHCenter);
  connect(skipButton, &QPushButton::clicked, this, [this] { finish(); });
  steps->addWidget(protection);

  connect(&controller, &AppController::changed, this, &OnboardingView::refresh);
  refresh();
}

void OnboardingView::refresh() {
  indicator->setCurrentStep(step);
  // Any `step` other than 0 selects the protection page, index 1.
  steps->setCurrentIndex(step == 0 ? 0 : 1);
  bool running = controller.isRunning();
  ProtectionSummary summary = controller.protection();
  // The three states of the protection page: protected gets a green check and the controller's
  // summary, plus a pointer to the tray icon; running but unprotected gets an orange warning and
  // the summary alone; not running gets the set-up explanation.
  if (running && summary.isProtected) {
    protectionSymbol->setSymbol(QStringLiteral("checkmark.shield.fill"), colors::green());
    protectionTitle->setText(QString::fromStdString(summary.title));
    protectionText->setText(QString::fromStdString(summary.detail) +
                            QStringLiteral(" The shield icon in the system tray shows its state."));
  } else if (running) {
    // Listening, but nothing brings traffic in yet: say so, with the next step.
    protectionSymbol->setSymbol(QStringLiteral("exclamationmark.triangle.fill"), colors::orange());
    protectionTitle->setText(QString::fromStdString(summary.title));
    protectionText->setText(QString::fromStdString(summary.detail));
  } else {
    protectionSymbol->setSymbol(QStringLiteral("lock.shield"), colors::accent());
    protectionTitle->setText(QStringLiteral("Enable Protection"));
    protectionText->setText(QStringLiteral(
        "Kestrune will install a local security certificate for your user and route AI traffic "
        "through the scanner: with the transparent service when it is installed, otherwise "
        "through the desktop proxy settings."));
  }
  std::optional<std::string> error = controller.errorMessage();
  // An error is shown only while not running, next to the button that retries set-up. Once the
  // proxy runs, Done replaces it.
  errorLabel->setVisible(!running && error.has_value());
  errorLabel->setText(error ? QString::fromStdString(*error) : QString());
  doneButton->setVisible(running);
  setupButton->setVisible(!running);
  skipButton->setVisible(!running);
  // Busy covers both the span of this view's own `setup` call and the controller's background
  // set-up. While either holds, the button is disabled, so set-up cannot start twice from here.
  bool busy = settingUp || controller.isSettingUp();
  setupButton->setEnabled(!busy);
  setupButton->setText(busy ? QString() : QStringLiteral("Enable Protection"));
  spinner->setVisible(busy);
}

void OnboardingView::runSetup() {
  // Set-up's CA work runs off this thread; controller.isSettingUp() keeps the spinner until
  // it ends.
  settingUp = true;
  // Refreshing before the call shows the spinner and disables the button before set-up starts.
  refresh();
  controller.setup();
  settingUp = false;
  refresh();
}

void OnboardingView::finish() {
  // The completion flag is written before the window closes, for both Done and Skip.
  UserDefaults().set(settings::kHasCompletedOnboarding, true);
  close();
}

}  // namespace kestrune
