// Writes the logo as the picture files an installation needs: orvel_logo_files <folder>
// gives <folder>/favicon.ico (the update prompt's icon, beside the programs) and
// <folder>/orvel-teacher-<size>.png for the desktop's icon theme.
#include "client/Logo.h"

#include <QGuiApplication>
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: orvel_logo_files <folder>\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    const QString dir = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/");
    bool ok = orvel::RenderLogo(64).save(dir + QStringLiteral("favicon.ico"), "ICO");
    for (int size : {48, 256})
        ok = orvel::RenderLogo(size).save(dir + QStringLiteral("orvel-teacher-%1.png").arg(size), "PNG") && ok;
    if (!ok) {
        std::fprintf(stderr, "orvel_logo_files: cannot write the pictures into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
