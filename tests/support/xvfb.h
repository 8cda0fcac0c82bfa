#pragma once
// An X server of the test's own (Xvfb) on a display number that it picks itself (-displayfd),
// so that tests and programs running side by side never collide. It ends with the object.
// For the tests and for the benchmarks that show the window on a real display.

#include "daemon.h"

#include <QByteArray>
#include <QString>

class Xvfb {
public:
    // A screen of the given size and depth ("WxHxD").
    explicit Xvfb(const QString& screen = QStringLiteral("800x600x24"));

    // ":N", or empty when the server did not start.
    const QByteArray& Display() const { return FDisplay; }
    // Points this process's toolkit at the server (DISPLAY and the xcb platform), or at the
    // offscreen platform when the server did not start; before the application is made.
    // The test's display has no session bus: with withoutBus an address that nothing listens
    // on is set, since without one libdbus would try to start a bus for the display (and leaks
    // while failing), and with the caller's own Qt would talk to the caller's desktop.
    void UseForTheToolkit(bool withoutBus) const;

private:
    Daemon FServer;
    QByteArray FDisplay;
};
