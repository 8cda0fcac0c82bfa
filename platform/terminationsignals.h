#pragma once
// The signals that ask a desktop program to end (SIGTERM when the session ends, SIGINT for
// Ctrl+C in a terminal, SIGHUP when the terminal goes) as a Qt signal on the thread that
// watches them. They are blocked and read from a signalfd that a QSocketNotifier watches, so
// nothing runs in a signal handler and the event loop does the rest in its own time.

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

    // Watches the blocked signals; one that came before is reported once the event loop runs.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void received(int signal);

private:
    void Read();

    int FDescriptor = -1;
    std::unique_ptr<QSocketNotifier> FNotifier;
};
