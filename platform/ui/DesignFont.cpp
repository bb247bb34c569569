/*
 * Builds the design font from one ordered family list, which also feeds the style sheet value, so
 * both keep the same preference.
 */
#include "platform/ui/DesignFont.h"

#include <algorithm>
#include <cmath>

namespace orvel {

QStringList DesignFontFamilies()
{
    return {QStringLiteral("Microsoft YaHei"), QStringLiteral("微软雅黑"), QStringLiteral("WenQuanYi Zen Hei"),
            QStringLiteral("Noto Sans CJK SC")};
}

QString DesignFontFamilyCss()
{
    QStringList quoted;
    for (const QString& family : DesignFontFamilies())
        quoted << QLatin1Char('\'') + family + QLatin1Char('\'');
    return quoted.join(QStringLiteral(", "));
}

QFont DesignFont(double pixelSize, bool bold)
{
    QFont f;
    f.setFamilies(DesignFontFamilies());
    // 12.5 becomes 13; 0.3 rounds to 0 and is raised to 1, as QFont refuses sizes below 1.
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    f.setBold(bold);
    return f;
}

} // namespace orvel
