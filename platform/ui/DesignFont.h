// The design's typeface for both programs' windows: its CJK face first, then the CJK
// faces installed on Linux desktops. UI thread (Qt font objects).
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

namespace orvel {

// The families in order of preference.
QStringList DesignFontFamilies();
// The same as a style sheet's font-family value: 'A', 'B', ...
QString DesignFontFamilyCss();
// The face at `pixelSize` pixels (rounded, at least 1).
QFont DesignFont(double pixelSize, bool bold = false);

} // namespace orvel
