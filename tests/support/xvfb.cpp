#include "tests/support/xvfb.h"

#include "tests/support/machinelock.h"

#include <QtGlobal>
#include <unistd.h>

namespace {

// The display numbers tried: above those of desktop sessions.
constexpr int FirstDisplay = 100;
constexpr int Displays = 500;

} // namespace

Xvfb::Xvfb(const QString& screen)
{
    // A server picks a free display number by its sockets (-displayfd), and a socket named in
    // the abstract namespace is free in every network but its own: the servers of tests in
    // networks of their own would all take one number, and with it one socket file in
    // /tmp/.X11-unix. So each takes a number that no other test's server holds, by a lock of
    // its own; one that another program's server holds in this network makes the server fail,
    // and the next is tried.
    for (int number = FirstDisplay; number < FirstDisplay + Displays; ++number) {
        const int lock = TakeMachineLock("display-" + QByteArray::number(number), false);
        if (lock < 0)
            continue;
        auto server = std::make_unique<Daemon>(
            QStringLiteral("Xvfb"), QStringList{QStringLiteral(":%1").arg(number), QStringLiteral("-displayfd"),
                                                QStringLiteral("{fd}"), QStringLiteral("-screen"), QStringLiteral("0"), screen,
                                                QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (server->Started()) {
            FServer = std::move(server);
            FLock = lock;
            FDisplay = ':' + FServer->ReadyLine().trimmed();
            return;
        }
        const bool ran = server->Pid() > 0;
        server.reset();
        ::close(lock);
        if (!ran)
            return; // not installed
    }
}

Xvfb::~Xvfb()
{
    // The number is free again once the server has ended.
    FServer.reset();
    if (FLock >= 0)
        ::close(FLock);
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
