/*
 * Small Qt widgets and factory helpers that the panel, onboarding and settings build their views
 * from. Colours come from the `colors` palette functions when a widget is built or painted, and
 * fonts come from applyTextStyle. Custom widgets paint themselves with antialiased, pen-less
 * shapes. StatBadge and StatusRow compose SymbolLabel with styled labels. StatusRow is not a
 * widget: it places its labels into a caller's grid and keeps pointers to update them later. Each
 * widget keeps only its own state.
 */
#include "app/view_parts.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

#include "app/symbols.h"

namespace kestrune {

// The pixmap is rendered once here and again only when the symbol or colour changes.
SymbolLabel::SymbolLabel(const QString& symbol, const QColor& color, int size, QWidget* parent)
    : QLabel(parent), symbolName(symbol), symbolColor(color), size(size) {
  setFixedSize(size, size);
  setAlignment(Qt::AlignCenter);
  render();
}

// Skips re-rendering the pixmap when neither the symbol nor the colour has changed.
void SymbolLabel::setSymbol(const QString& symbol, const QColor& color) {
  if (symbol == symbolName && color == symbolColor) {
    return;
  }
  symbolName = symbol;
  symbolColor = color;
  render();
}

// Rendering at devicePixelRatioF keeps the symbol sharp on high-density screens while it still
// occupies `size` logical pixels.
void SymbolLabel::render() {
  setPixmap(symbols::pixmap(symbolName, size, symbolColor, devicePixelRatioF()));
}

StatusDot::StatusDot(int diameter, QWidget* parent) : QWidget(parent) {
  setFixedSize(diameter, diameter);
}

// Schedules a repaint only on an actual change.
void StatusDot::setColor(const QColor& color) {
  if (dotColor != color) {
    dotColor = color;
    update();
  }
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(dotColor);
  painter.drawEllipse(rect());
}

// With no positive width the rule stretches with its layout; otherwise it is fixed to that width.
QFrame* makeDivider(QWidget* parent, int width) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  if (width > 0) {
    line->setFixedWidth(width);
  }
  return line;
}

QLabel* makeLabel(const QString& text, TextStyle style, const QColor& color, QWidget* parent,
                  bool bold) {
  auto* label = new QLabel(text, parent);
  applyTextStyle(label, style, false, bold);
  setTextColor(label, color);
  return label;
}

// Opacity is folded into the fill colour's alpha once, in the range 0 to 1.
RoundedPanel::RoundedPanel(const QColor& color, double opacity, int radius, QWidget* parent)
    : QFrame(parent), fill(color), radius(radius) {
  fill.setAlphaF(opacity);
}

void RoundedPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(rect(), radius, radius);
}

BannerButton::BannerButton(const QColor& color, double opacity, int radius, QWidget* parent)
    : QAbstractButton(parent), fill(color), radius(radius) {
  fill.setAlphaF(opacity);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// QAbstractButton has no content of its own, so size queries defer to the layout holding the
// banner's children. The fixed sizes apply only while no layout is installed.
QSize BannerButton::sizeHint() const {
  return layout() ? layout()->sizeHint() : QSize(100, 30);
}

QSize BannerButton::minimumSizeHint() const {
  return layout() ? layout()->minimumSize() : QSize(40, 20);
}

bool BannerButton::hasHeightForWidth() const {
  return layout() && layout()->hasHeightForWidth();
}

// -1 means no height preference when there is no layout.
int BannerButton::heightForWidth(int width) const {
  return layout() ? layout()->totalHeightForWidth(width) : -1;
}

void BannerButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor background = fill;
  // Pressing doubles the tint, capped at fully opaque. For example, 0.12 becomes 0.24, and 0.6
  // becomes 1.0.
  if (isDown()) {
    background.setAlphaF(qMin(1.0, fill.alphaF() * 2));
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(background);
  painter.drawRoundedRect(rect(), radius, radius);
  if (hasFocus()) {
    QPen pen(palette().color(QPalette::Highlight), 1.5);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The rectangle is inset by half the 1.5 pen width so the focus ring's stroke stays inside the
    // widget and is not clipped.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
  }
}

void BannerButton::keyPressEvent(QKeyEvent* event) {
  // Return and Enter click directly. Other keys, Space included, go to QAbstractButton's own
  // handling.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

QToolButton* makePanelButton(const QString& title, const QString& symbol, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(title);
  button->setAccessibleName(title);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::StrongFocus);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Both branches use a 14x14 icon beside the text, so text-only and symbol buttons line up at the
  // same x.
  if (symbol.isEmpty()) {
    // A title only; a blank icon keeps the title in line with the others.
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    QPixmap blank(14, 14);
    blank.fill(Qt::transparent);
    button->setIcon(QIcon(blank));
    button->setIconSize(QSize(14, 14));
  } else {
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIcon(symbols::icon(symbol, colors::primaryText()));
    button->setIconSize(QSize(14, 14));
    // Only buttons with a symbol get the "symbol" property holding its name.
    button->setProperty("symbol", symbol);
  }
  button->setStyleSheet(QStringLiteral("QToolButton { text-align: left; padding: 3px 4px; }"));
  return button;
}

// Layout: a 12-pixel symbol, vertically centred, beside a column with the value in bold monospaced
// body text over the caption.
StatBadge::StatBadge(const QString& value, const QString& label, const QString& icon,
                     const QColor& color, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  iconLabel = new SymbolLabel(icon, color, 12, this);
  row->addWidget(iconLabel, 0, Qt::AlignVCenter);
  auto* column = new QVBoxLayout();
  column->setSpacing(1);
  valueLabel = new QLabel(value, this);
  applyTextStyle(valueLabel, TextStyle::body, true, true);
  captionLabel = makeLabel(label, TextStyle::caption2, colors::secondaryText(), this);
  column->addWidget(valueLabel);
  column->addWidget(captionLabel);
  row->addLayout(column);
  // The accessible name joins caption and value, for example "Blocks: 42". setValue rebuilds it
  // the same way.
  setAccessibleName(label + ": " + value);
}

void StatBadge::setValue(const QString& value) {
  valueLabel->setText(value);
  setAccessibleName(captionLabel->text() + ": " + value);
}

// Keeps the current symbol and changes only its colour, through setSymbol's unchanged-value check.
void StatBadge::setColor(const QColor& color) {
  iconLabel->setSymbol(iconLabel->symbol(), color);
}

QString StatBadge::value() const {
  return valueLabel->text();
}

QString StatBadge::label() const {
  return captionLabel->text();
}

QColor StatBadge::color() const {
  return iconLabel->color();
}

// Starts in the inactive look: a grey cross and grey title. The symbol and title share one cell in
// column 0, and the detail takes column 1. Once added, the grid's owning widget holds the widgets.
StatusRow::StatusRow(QGridLayout* grid, int row, const QString& label) {
  auto* cell = new QWidget();
  auto* layout = new QHBoxLayout(cell);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  symbol = new SymbolLabel(QStringLiteral("xmark.circle"), colors::secondaryText(), 13, cell);
  title = makeLabel(label, TextStyle::callout, colors::secondaryText(), cell);
  layout->addWidget(symbol);
  layout->addWidget(title);
  detail = makeLabel(QString(), TextStyle::callout, colors::secondaryText());
  grid->addWidget(cell, row, 0, Qt::AlignLeft);
  grid->addWidget(detail, row, 1, Qt::AlignLeft);
}

// The accessible name is built from the title's text, not from its previous name, so repeated
// updates do not pile up suffixes.
void StatusRow::update(bool active, const QString& text) {
  QColor color = active ? colors::green() : colors::secondaryText();
  symbol->setSymbol(
      active ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle"), color);
  setTextColor(title, color);
  detail->setText(text);
  title->setAccessibleName(title->text() + (active ? ", active" : ", inactive"));
}

StepIndicator::StepIndicator(int steps, QWidget* parent) : QWidget(parent), steps(steps) {
  setFixedHeight(4);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The spoken step is clamped to the last capsule and made 1-based. For example, with 2 steps, step
// 5 reads "Step 2 of 2".
void StepIndicator::setCurrentStep(int value) {
  step = value;
  setAccessibleName(QStringLiteral("Step %1 of %2").arg(qMin(step, steps - 1) + 1).arg(steps));
  update();
}

void StepIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const double gap = 4;
  // The capsules share the width minus the gaps between them. With a width of 100 and 2 steps,
  // each is (100 - 4) / 2 = 48 wide, placed at x = 0 and x = 52. A radius of half the height gives
  // round ends.
  double width = (this->width() - gap * (steps - 1)) / steps;
  for (int i = 0; i < steps; ++i) {
    QColor color = colors::accent();
    if (!highlighted(i)) {
      color = colors::primaryText();
      // Capsules that are not highlighted are the primary text colour at alpha 0.165.
      color.setAlphaF(0.55 * 0.3);
    }
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(i * (width + gap), 0, width, height()), height() / 2.0,
                            height() / 2.0);
  }
}

// Each 80 ms tick turns the arc by 30 degrees, so a full turn takes 12 ticks, or 960 ms.
Spinner::Spinner(int size, QWidget* parent) : QWidget(parent) {
  setFixedSize(size, size);
  timer.setInterval(80);
  QObject::connect(&timer, &QTimer::timeout, this, [this] {
    angle = (angle + 30) % 360;
    update();
  });
  setAccessibleName(QStringLiteral("Setting up"));
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(palette().color(QPalette::ButtonText), 2, Qt::SolidLine, Qt::RoundCap);
  painter.setPen(pen);
  // The 2-pixel inset keeps the 2-pixel pen from being clipped at the edges.
  QRectF area = QRectF(rect()).adjusted(2, 2, -2, -2);
  // Qt arc angles are in sixteenths of a degree. The start moves by -angle each tick, so the
  // 270-degree arc, with its 90-degree gap, turns clockwise.
  painter.drawArc(area, -angle * 16, 270 * 16);
}

// The timer runs only while the spinner is shown, so a hidden spinner stops repainting.
void Spinner::showEvent(QShowEvent*) {
  timer.start();
}

void Spinner::hideEvent(QHideEvent*) {
  timer.stop();
}

}  // namespace kestrune
