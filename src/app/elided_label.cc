/*
 * elideToLines wraps text to a width and keeps at most a given number of lines. The last allowed
 * line holds all the remaining text, cut with an ellipsis when it does not fit. ElidedLabel stores
 * the full text and a line limit. It computes those lines for its painting and for its
 * height-for-width and size hints, so the height it reports matches the lines it draws.
 */
#include "app/elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

namespace kestrune {

QStringList elideToLines(const QString& text, const QFont& font, int width, int maxLines) {
  QStringList lines;
  // A zero or negative width or limit gives no lines at all; heightForWidth still reserves one
  // line.
  if (width <= 0 || maxLines <= 0) {
    return lines;
  }
  QFontMetrics metrics(font);
  QString flat = text;
  // Newlines become line separators so that QTextLayout breaks the line there.
  flat.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(flat, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) {
      break;
    }
    line.setLineWidth(width);
    // With maxLines 2, the first wrapped line is kept as laid out and the second takes the whole
    // rest; with maxLines 1 the first line already takes everything.
    if (lines.size() == maxLines - 1) {
      // The last allowed line takes the rest of the text, elided when it does not fit.
      QString rest = flat.mid(line.textStart());
      // elidedText measures a single line, so explicit breaks in the rest are joined with spaces.
      rest.replace(QChar::LineSeparator, QLatin1Char(' '));
      lines << metrics.elidedText(rest.trimmed(), Qt::ElideRight, width);
      break;
    }
    lines << flat.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return lines;
}

ElidedLabel::ElidedLabel(const QString& text, int maxLines, QWidget* parent)
    : QWidget(parent), fullText(text), lineLimit(maxLines) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setAccessibleName(text);
}

void ElidedLabel::setText(const QString& text) {
  // Setting the same text again returns early and skips the relayout and repaint.
  if (text == fullText) {
    return;
  }
  fullText = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

QStringList ElidedLabel::shownLines(int width) const {
  return elideToLines(fullText, font(), width, lineLimit);
}

QSize ElidedLabel::sizeHint() const {
  // The preferred width is the text's single-line width plus 2, capped at 200: a text 350 pixels
  // wide asks for 200 and wraps.
  int width = qMin(fontMetrics().horizontalAdvance(fullText) + 2, 200);
  return QSize(width, heightForWidth(width));
}

QSize ElidedLabel::minimumSizeHint() const {
  return QSize(20, fontMetrics().lineSpacing());
}

int ElidedLabel::heightForWidth(int width) const {
  // At least one line, so an empty text still keeps one line's height.
  int lines = qMax<qsizetype>(1, shownLines(width).size());
  return lines * fontMetrics().lineSpacing();
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  int y = 0;
  int lineHeight = fontMetrics().lineSpacing();
  for (const QString& line : shownLines(width())) {
    painter.drawText(QRect(0, y, width(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
    y += lineHeight;
  }
}

void ElidedLabel::changeEvent(QEvent* event) {
  // A new font changes the line spacing and the wrapping, so the size hints must be recomputed.
  if (event->type() == QEvent::FontChange) {
    updateGeometry();
  }
  QWidget::changeEvent(event);
}

}  // namespace kestrune
