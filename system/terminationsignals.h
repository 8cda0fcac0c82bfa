#pragma once
// The signals that ask a desktop program to end (SIGTERM when the session ends, SIGINT for
// Ctrl+C in a terminal, SIGHUP when the terminal goes) as a Qt signal on the thread that
// watches them. They are blocked and read from a signalfd that a QSocketNotifier watches, so
// nothing runs in a signal handler and the event loop does the rest in its own time.
//
// The descriptor is made before anything else can take one, even before the application
// object: a program that cannot start because it has run out of descriptors must still be
// told to end while it shows why.

#include <QObject>
#include <memory>

class QSocketNotifier;

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Blocks the signals in the calling thread and so in every thread it starts afterwards.
    // Call it first in main(), before any thread exists: a thread that does not block them
    // would take them the default way and end the program on the spot.
    static void Block();

    // Makes the descriptor that the blocked signals are read from; right after Block().
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // Starts watching, once the application object exists. A signal that came before is
    // reported as soon as an event loop runs.
    void Watch();

signals:
    void received(int signal);

private:
    void Read();

    int FDescriptor = -1;
    std::unique_ptr<QSocketNotifier> FNotifier;
};
