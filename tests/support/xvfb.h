#pragma once
// An X server of the test's own (Xvfb) on a display number that it picks itself (-displayfd),
// so that tests and programs running side by side never collide. It ends with the object.

#include "daemon.h"

#include <QByteArray>

class Xvfb {
public:
    Xvfb();

    // ":N", or empty when the server did not start.
    const QByteArray& Display() const { return FDisplay; }

private:
    Daemon FServer;
    QByteArray FDisplay;
};
