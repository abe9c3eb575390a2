#ifndef KESTRUNE_APP_VIEW_PARTS_H_
#define KESTRUNE_APP_VIEW_PARTS_H_

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include "app/text_styles.h"

class QGridLayout;

namespace kestrune {

// Small pieces shared by the panel, onboarding and settings. GUI thread only.

// A symbol (symbols.h) in one colour at one size.
class SymbolLabel : public QLabel {
  Q_OBJECT

 public:
  SymbolLabel(const QString& symbol, const QColor& color, int size, QWidget* parent = nullptr);
  void setSymbol(const QString& symbol, const QColor& color);
  const QString& symbol() const { return symbolName; }
  const QColor& color() const { return symbolColor; }

 private:
  void render();
  QString symbolName;
  QColor symbolColor;
  int size;
};

// A filled circle.
class StatusDot : public QWidget {
  Q_OBJECT

 public:
  explicit StatusDot(int diameter, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  const QColor& color() const { return dotColor; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor dotColor;
};

// A horizontal rule.
QFrame* makeDivider(QWidget* parent = nullptr, int width = -1);

// A label in a text style and colour; its accessible name is its text.
QLabel* makeLabel(const QString& text, TextStyle style, const QColor& color,
                  QWidget* parent = nullptr, bool bold = false);

// A tinted rounded background (`color` at `opacity`) behind its children.
class RoundedPanel : public QFrame {
  Q_OBJECT

 public:
  RoundedPanel(const QColor& color, double opacity, int radius, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill;
  int radius;
};

// A plain button drawn as a tinted rounded panel around a row of children, as the panel's
// latest-block banner. Focusable; Space or Return clicks it.
class BannerButton : public QAbstractButton {
  Q_OBJECT

 public:
  BannerButton(const QColor& color, double opacity, int radius, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QColor fill;
  int radius;
};

// A push button with a symbol and a title, as one entry of the panel.
QToolButton* makePanelButton(const QString& title, const QString& symbol, QWidget* parent);

// A counter of the panel: the symbol in `color` beside the value over the label.
class StatBadge : public QWidget {
  Q_OBJECT

 public:
  StatBadge(const QString& value, const QString& label, const QString& icon, const QColor& color,
            QWidget* parent = nullptr);
  void setValue(const QString& value);
  void setColor(const QColor& color);
  QString value() const;
  QString label() const;
  QColor color() const;

 private:
  SymbolLabel* iconLabel;
  QLabel* valueLabel;
  QLabel* captionLabel;
};

// One grid row of the protection tab: label with a check or cross, then the detail.
class StatusRow {
 public:
  StatusRow(QGridLayout* grid, int row, const QString& label);
  void update(bool active, const QString& detail);
  QLabel* detailLabel() const { return detail; }
  SymbolLabel* symbolLabel() const { return symbol; }
  QLabel* titleLabel() const { return title; }

 private:
  SymbolLabel* symbol;
  QLabel* title;
  QLabel* detail;
};

// Onboarding's two capsules: capsule i is in the accent colour when i <= the current step.
class StepIndicator : public QWidget {
  Q_OBJECT

 public:
  explicit StepIndicator(int steps, QWidget* parent = nullptr);
  void setCurrentStep(int step);
  int currentStep() const { return step; }
  // Whether capsule `index` is highlighted.
  bool highlighted(int index) const { return index <= step; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int steps;
  int step = 0;
};

// A small indeterminate spinner.
class Spinner : public QWidget {
  Q_OBJECT

 public:
  explicit Spinner(int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer timer;
  int angle = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_APP_VIEW_PARTS_H_
