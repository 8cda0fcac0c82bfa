#pragma once
// An X server of the test's own: Xvfb on a display number that it picks itself (-displayfd),
// so that tests and programs running side by side never collide. It ends with the object.
// Make it before any thread of the test: only the server may inherit the pipe on which it
// tells its display number.

#include <QByteArray>
#include <sys/types.h>

class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", or empty when the server did not start.
    const QByteArray& Display() const { return FDisplay; }

private:
    pid_t FPid = -1;
    QByteArray FDisplay;
};
