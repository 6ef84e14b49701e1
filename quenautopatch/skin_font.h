#pragma once

#include <QFont>

namespace quen {

// The launcher's dialog font: a 9-point sans serif at 96 dots per inch
// (12 pixels, so the fixed pixel layout holds on any screen), from a family
// that has the traditional Chinese characters of every text the window shows.
inline QFont DialogFont() {
    QFont font(QStringLiteral("Noto Sans CJK TC"));
    font.setFamilies({QStringLiteral("Noto Sans CJK TC"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Sans Serif")});
    font.setPixelSize(12);
    font.setWeight(QFont::Normal);
    return font;
}

}  // namespace quen
