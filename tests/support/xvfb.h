#pragma once
// An X server of the test's own (Xvfb) on a display number that no other test's server holds,
// so that tests and programs running side by side never collide, whichever network each runs
// in. It ends with the object.
// For the tests and for the benchmarks that show the window on a real display.

#include "tests/support/daemon.h"

#include <QByteArray>
#include <QString>
#include <memory>

class Xvfb {
public:
    // A screen of the given size and depth ("WxHxD").
    explicit Xvfb(const QString& screen = QStringLiteral("800x600x24"));
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", or empty when the server did not start.
    const QByteArray& Display() const { return FDisplay; }
    // Points this process's toolkit at the server (DISPLAY and the xcb platform), or at the
    // offscreen platform when the server did not start; before the application is made.
    // The test's display has no session bus: with withoutBus an address that nothing listens
    // on is set, since without one libdbus would try to start a bus for the display (and leaks
    // while failing), and with the caller's own Qt would talk to the caller's desktop.
    void UseForTheToolkit(bool withoutBus) const;

private:
    std::unique_ptr<Daemon> FServer;
    int FLock = -1; // the display number's, held while the server runs
    QByteArray FDisplay;
};
