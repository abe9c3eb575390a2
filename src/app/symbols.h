#ifndef KESTRUNE_APP_SYMBOLS_H_
#define KESTRUNE_APP_SYMBOLS_H_

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace kestrune {

// The symbols the interface names ("shield.checkered", "gear", ...) and the artwork
// shipped for each: SVGs drawn for Kestrune, compiled into the app (resources/icons/). Dark
// strokes are the symbol's ink, white areas are cut-outs; both are recoloured at drawing
// time, so one drawing serves every colour and palette.
namespace symbols {

// Every symbol name the app uses, each with its artwork.
QStringList names();

// The resource path of a symbol's artwork; empty for an unknown name.
QString resourcePath(const QString& name);

// The symbol drawn in `color`, `size` logical pixels square, for `devicePixelRatio`.
// A null pixmap for an unknown name.
QPixmap pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 1.0);

// An icon with the symbol in `color` (normal) and a faded copy (disabled).
QIcon icon(const QString& name, const QColor& color, int size = 16);

// Full-colour artwork, drawn as designed (not recoloured): "kestrune" (the application's
// icon, also installed as hicolor/scalable/apps/kestrune.svg), and the tray's
// "tray-active" (a filled green shield) and "tray-inactive" (a light outline on a dark
// halo). Each reads on dark and light panels alike.
QPixmap artwork(const QString& name, int size, qreal devicePixelRatio = 1.0);
QIcon artworkIcon(const QString& name);

}  // namespace symbols
}  // namespace kestrune

#endif  // KESTRUNE_APP_SYMBOLS_H_
