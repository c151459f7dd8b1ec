/*
 * Builds the icon from one embedded square PNG per listed size.
 */
#include "AppIcon.h"

QIcon LoadAppIcon()
{
    QIcon icon;
    for (int side : {VELLARK_ICON_SIZES})
        icon.addFile(QStringLiteral(":/vellark/vellark-%1.png").arg(side), QSize(side, side));
    return icon;
}
