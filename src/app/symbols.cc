/*
 * Maps symbol names to SVG resources compiled into the library and renders them. pixmap() draws a
 * named symbol and recolours every pixel by its darkness, artwork() draws a resource as designed,
 * and icon() and artworkIcon() bundle several sizes into a QIcon. Resource registration runs once,
 * lazily, before the first lookup or render.
 */
#include "app/symbols.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <map>

// The artwork is compiled into this static library; its registration must be pulled in
// explicitly, as the linker drops unreferenced initialisers.
static void registerIconResources() {
  Q_INIT_RESOURCE(icons);
}

namespace kestrune::symbols {
namespace {

void ensureResources() {
  // A function-local static initialiser runs once even when called from several threads, so the
  // resources are registered a single time.
  static const bool registered = [] {
    registerIconResources();
    return true;
  }();
  (void)registered;
}

// Symbol name -> artwork. Every name the panel, onboarding, settings and tray use.
const std::map<QString, QString>& table() {
  static const std::map<QString, QString> entries = {
      {"arrow.counterclockwise", ":/icons/arrow.counterclockwise.svg"},
      {"arrow.triangle.2.circlepath", ":/icons/arrow.triangle.2.circlepath.svg"},
      {"arrow.up.right.square", ":/icons/arrow.up.right.square.svg"},
      {"building.2", ":/icons/building.2.svg"},
      {"checkmark.circle.fill", ":/icons/checkmark.circle.fill.svg"},
      {"checkmark.shield", ":/icons/checkmark.shield.svg"},
      {"checkmark.shield.fill", ":/icons/checkmark.shield.fill.svg"},
      {"doc.text", ":/icons/doc.text.svg"},
      {"exclamationmark.shield.fill", ":/icons/exclamationmark.shield.fill.svg"},
      {"exclamationmark.triangle.fill", ":/icons/exclamationmark.triangle.fill.svg"},
      {"gear", ":/icons/gear.svg"},
      {"info.circle", ":/icons/info.circle.svg"},
      {"lock.shield", ":/icons/lock.shield.svg"},
      {"magnifyingglass", ":/icons/magnifyingglass.svg"},
      {"play.fill", ":/icons/play.fill.svg"},
      {"shield.checkered", ":/icons/shield.checkered.svg"},
      {"shield.slash", ":/icons/shield.slash.svg"},
      {"stop.fill", ":/icons/stop.fill.svg"},
      {"xmark.circle", ":/icons/xmark.circle.svg"},
  };
  return entries;
}

}  // namespace

QStringList names() {
  QStringList list;
  for (const auto& [name, path] : table()) {
    list << name;
  }
  return list;
}

QString resourcePath(const QString& name) {
  ensureResources();
  auto found = table().find(name);
  // An unknown name gives an empty string, which pixmap() turns into a null pixmap.
  return found == table().end() ? QString() : found->second;
}

QPixmap pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
  QString path = resourcePath(name);
  if (path.isEmpty() || size <= 0) {
    return QPixmap();
  }
  QSvgRenderer renderer(path);
  if (!renderer.isValid()) {
    return QPixmap();
  }
  // The bitmap is in device pixels: size 16 at ratio 2 gives 32 x 32, and qMax keeps at least one
  // pixel when the product rounds to zero.
  int pixels = qMax(1, qRound(size * devicePixelRatio));
  QImage image(pixels, pixels, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
  }
  // Ink is darkness: black is the symbol, white the cut-outs, both over transparency.
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      QRgb pixel = line[x];
      // Ink grows with opacity and darkness: opaque black (gray 0) gives 255, opaque white gives
      // 0, and black at alpha 128 gives 128. The result then scales the requested colour's alpha,
      // so every pixel keeps only that colour's RGB.
      int ink = qAlpha(pixel) * (255 - qGray(pixel)) / 255;
      int alpha = ink * color.alpha() / 255;
      line[x] = qRgba(color.red(), color.green(), color.blue(), alpha);
    }
  }
  QPixmap result = QPixmap::fromImage(image);
  result.setDevicePixelRatio(devicePixelRatio);
  return result;
}

QPixmap artwork(const QString& name, int size, qreal devicePixelRatio) {
  ensureResources();
  // Unlike pixmap(), this accepts any resource named :/icons/<name>.svg, not only names in the
  // table.
  QSvgRenderer renderer(QStringLiteral(":/icons/") + name + QStringLiteral(".svg"));
  if (!renderer.isValid() || size <= 0) {
    return QPixmap();
  }
  int pixels = qMax(1, qRound(size * devicePixelRatio));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
  }
  QPixmap result = QPixmap::fromImage(image);
  result.setDevicePixelRatio(devicePixelRatio);
  return result;
}

QIcon artworkIcon(const QString& name) {
  QIcon result;
  for (int size : {16, 22, 24, 32, 48, 64, 128}) {
    // These pixmaps use ratio 1, so each entry has its listed pixel size, and QIcon picks the
    // closest one for a requested size.
    result.addPixmap(artwork(name, size));
  }
  return result;
}

QIcon icon(const QString& name, const QColor& color, int size) {
  QIcon result;
  // Without a QGuiApplication there is no screen ratio, so 1.0 is used.
  qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
  // Scale 2 adds a double-size copy at the same ratio; for example, size 16 on a ratio-2 screen
  // gives 32- and 64-pixel bitmaps.
  for (int scale : {1, 2}) {
    result.addPixmap(pixmap(name, size * scale, color, ratio), QIcon::Normal);
    QColor faded = color;
    // Disabled copies keep the colour at 40% of its alpha.
    faded.setAlphaF(color.alphaF() * 0.4);
    result.addPixmap(pixmap(name, size * scale, faded, ratio), QIcon::Disabled);
  }
  return result;
}

}  // namespace kestrune::symbols
