#ifndef KESTRUNE_APP_ELIDED_LABEL_H_
#define KESTRUNE_APP_ELIDED_LABEL_H_

#include <QFont>
#include <QString>
#include <QWidget>

namespace kestrune {

// A word-wrapped text of at most `maxLines` lines; text beyond them is cut and the last
// line ends in an ellipsis. Its accessible name is the whole text. GUI thread only.
class ElidedLabel : public QWidget {
  Q_OBJECT

 public:
  ElidedLabel(const QString& text, int maxLines, QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return fullText; }
  int maxLines() const { return lineLimit; }

  // The lines shown at `width` (the last one elided when the text is longer).
  QStringList shownLines(int width) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString fullText;
  int lineLimit;
};

// The lines `text` takes at `width` in `font`, at most `maxLines`, the last one elided
// when the text needs more.
QStringList elideToLines(const QString& text, const QFont& font, int width, int maxLines);

}  // namespace kestrune

#endif  // KESTRUNE_APP_ELIDED_LABEL_H_
