#pragma once
// A lock that tests take across the machine, for what the tests of every network share: the
// machine's port 6711 for a test that has no network of its own, an X display number. A file
// in /tmp, locked with flock(2); the lock goes when the descriptor is closed or the process
// ends.

#include <QByteArray>

// Locks /tmp/dirlako-test-<name>.lock: waits for it, or with wait false gives up at once when
// another holds it. Returns the locked descriptor, or -1 (with errno set).
int TakeMachineLock(const QByteArray& name, bool wait);
