#include "xvfb.h"

#include <QtGlobal>

Xvfb::Xvfb(const QString& screen)
    : FServer(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("{fd}"), QStringLiteral("-screen"),
                                       QStringLiteral("0"), screen, QStringLiteral("-nolisten"), QStringLiteral("tcp")})
{
    if (FServer.Started())
        FDisplay = ':' + FServer.ReadyLine().trimmed();
}

void Xvfb::UseForTheToolkit(bool withoutBus) const
{
    if (FDisplay.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return;
    }
    qputenv("DISPLAY", FDisplay);
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (withoutBus)
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-bus");
}
