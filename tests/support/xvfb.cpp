#include "xvfb.h"

Xvfb::Xvfb()
    : FServer(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("{fd}"), QStringLiteral("-screen"),
                                       QStringLiteral("0"), QStringLiteral("800x600x24"), QStringLiteral("-nolisten"),
                                       QStringLiteral("tcp")})
{
    if (FServer.Started())
        FDisplay = ':' + FServer.ReadyLine().trimmed();
}
