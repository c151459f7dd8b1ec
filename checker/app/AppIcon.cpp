#include "AppIcon.h"

QIcon LoadAppIcon()
{
    QIcon icon;
    for (int side : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/vellark/vellark-%1.png").arg(side), QSize(side, side));
    return icon;
}
