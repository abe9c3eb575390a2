/*
 * Derives the app's fonts and colours from the current QApplication font and palette. Each text
 * style scales the application's point size and sets a weight, and each named colour chooses a
 * light or dark variant by comparing window and text lightness. The text shades are the primary
 * text colour with reduced alpha, so they follow the palette.
 */
#include "app/text_styles.h"

#include <QApplication>
#include <QFontDatabase>
#include <QWidget>

namespace kestrune {
namespace {

struct StyleSpec {
  double scale;  // relative to the body size
  QFont::Weight weight;
};

// Text style -> font: the desktop's general font at these sizes relative to the body text
// (body 13 : title 22 : title 2 17 : headline 13 semibold : callout 12 : caption 10 :
// caption 2 10).
StyleSpec styleFor(TextStyle style) {
  switch (style) {
    case TextStyle::title:
      return {22.0 / 13.0, QFont::Normal};
    case TextStyle::title2:
      return {17.0 / 13.0, QFont::Normal};
    case TextStyle::headline:
      return {1.0, QFont::DemiBold};
    case TextStyle::body:
      return {1.0, QFont::Normal};
    case TextStyle::callout:
      return {12.0 / 13.0, QFont::Normal};
    case TextStyle::caption:
      // Caption is 10% larger than caption 2: with a 13-point body it is 11 points and caption 2
      // is 10 points.
      return {10.0 / 13.0 * 1.1, QFont::Normal};
    case TextStyle::caption2:
      return {10.0 / 13.0, QFont::Normal};
  }
  // Reached only for a value outside the enum; it falls back to body text.
  return {1.0, QFont::Normal};
}

QColor pick(QColor light, QColor dark) {
  return colors::darkPalette() ? dark : light;
}

}  // namespace

QFont textStyleFont(TextStyle style, bool monospaced, bool bold) {
  QFont font =
      monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
  QFont base = QApplication::font();
  // A font sized in pixels reports pointSizeF() as -1, so 10 points is used as the body size; a
  // title is then about 16.9 points (10 × 22/13).
  double body = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
  StyleSpec s = styleFor(style);
  font.setPointSizeF(body * s.scale);
  // bold overrides the style's weight, including headline's DemiBold.
  font.setWeight(bold ? QFont::Bold : s.weight);
  return font;
}

void applyTextStyle(QWidget* widget, TextStyle style, bool monospaced, bool bold) {
  widget->setFont(textStyleFont(style, monospaced, bold));
}

namespace colors {

bool darkPalette() {
  QPalette palette = QApplication::palette();
  // The palette counts as dark when the window background is darker than its text, whatever the
  // theme is called.
  return palette.color(QPalette::Window).lightness() <
         palette.color(QPalette::WindowText).lightness();
}

QColor red() {
  return pick(QColor(0xFF, 0x3B, 0x30), QColor(0xFF, 0x45, 0x3A));
}
QColor green() {
  return pick(QColor(0x28, 0xA7, 0x45), QColor(0x32, 0xD7, 0x4B));
}
QColor blue() {
  return pick(QColor(0x00, 0x7A, 0xFF), QColor(0x0A, 0x84, 0xFF));
}
QColor orange() {
  return pick(QColor(0xFF, 0x95, 0x00), QColor(0xFF, 0x9F, 0x0A));
}
QColor accent() {
  return QApplication::palette().color(QPalette::Highlight);
}
QColor primaryText() {
  return QApplication::palette().color(QPalette::WindowText);
}

QColor secondaryText() {
  QColor color = primaryText();
  color.setAlphaF(0.55);
  return color;
}

QColor tertiaryText() {
  QColor color = primaryText();
  color.setAlphaF(0.32);
  return color;
}

QColor quaternaryFill() {
  QColor color = primaryText();
  color.setAlphaF(0.08);
  return color;
}

}  // namespace colors

void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  // Setting both WindowText and Text covers labels as well as the widgets that draw their text
  // with the Text role.
  palette.setColor(QPalette::Text, color);
  widget->setPalette(palette);
}

}  // namespace kestrune
