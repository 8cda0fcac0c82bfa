#pragma once
// One post by a sender of its own, for tests that talk to a whole program's listener on
// port 6711 (or to a window's on a port of its own) and wait for it to come up.

#include "tests/support/programport.h"

#include <QByteArray>

struct PostOutcome {
    bool Delivered = false;
    QByteArray Reply; // when delivered
    QByteArray Error; // the sender's error text otherwise
};

// Posts text from fromName to host's port (ProgramPort unless given) with a fresh TNMMsg. A socket
// error (a refused connection, a reset, a time-out: ESockError) is an outcome and not an exception.
PostOutcome PostOnce(const QByteArray& host, const QByteArray& fromName, const QByteArray& text, int port = ProgramPort);
