#ifndef KESTRUNE_APP_TEXT_STYLES_H_
#define KESTRUNE_APP_TEXT_STYLES_H_

#include <QColor>
#include <QFont>
#include <QPalette>

class QWidget;

namespace kestrune {

// The interface's text styles, each the desktop's own font at a fixed size relative to
// the body text (the table in text_styles.cc).
enum class TextStyle { title, title2, headline, body, callout, caption, caption2 };

QFont textStyleFont(TextStyle style, bool monospaced = false, bool bold = false);

// Applies a style's font to `widget`.
void applyTextStyle(QWidget* widget, TextStyle style, bool monospaced = false, bool bold = false);

// The interface's named colours, for the light or dark palette in use.
namespace colors {
QColor red();
QColor green();
QColor blue();
QColor orange();
QColor accent();
QColor primaryText();
QColor secondaryText();   // grey: labels and details
QColor tertiaryText();    // fainter grey
QColor quaternaryFill();  // the faint fill behind selectable code
bool darkPalette();
}  // namespace colors

// Draws `widget`'s text (window text and text roles) in `color`.
void setTextColor(QWidget* widget, const QColor& color);

}  // namespace kestrune

#endif  // KESTRUNE_APP_TEXT_STYLES_H_
