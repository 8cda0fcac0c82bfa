#pragma once
// A program that runs beside a test for as long as the test needs it (an X server, a message
// bus, a compositor): started with the environment the test gives, ended with SIGTERM and
// reaped when the object goes. A program that says when it is ready by writing a line on a
// descriptor named on its command line (Xvfb -displayfd, dbus-daemon --print-address) is
// waited for until that line has come, within a bound.
//
//     Daemon bus("dbus-daemon", {"--nofork", "--config-file=" + file, "--print-address={fd}"});
//     if (bus.Started()) address = bus.ReadyLine();

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <sys/types.h>

class Daemon {
public:
    // An argument "{fd}" is replaced by the number of the descriptor for the ready line; the
    // program is then waited for until it has written one. Standard output and error go to
    // the file log (appended), or nowhere. An empty environment is the test's own.
    Daemon(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment = {},
           const QString& log = {});
    ~Daemon() { Stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // It runs, and it has said that it is ready if it was to say so.
    bool Started() const { return FPid > 0 && FReady; }
    // Its ready line, without the line break.
    const QByteArray& ReadyLine() const { return FReadyLine; }
    pid_t Pid() const { return FPid; }

    // SIGTERM, and a bounded wait for its end (then SIGKILL). Nothing when it is not running.
    void Stop();

    static constexpr int Bound = 20000;

private:
    pid_t FPid = -1;
    bool FReady = false;
    QByteArray FReadyLine;
};
