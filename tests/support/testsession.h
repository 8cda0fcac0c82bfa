#pragma once
// A desktop session of the test's own, made in main() before the application: an X server
// (xvfb.h), a folder of the test's own (the session's runtime folder, and the bus's socket,
// configuration and log) and a session bus (sessionbus.h) whose programs see the display and
// the folder. The bus starts on demand only the services written into Services(). All of it
// ends with the object, which outlives the application, whose connections to it close first.
//
//     TestSession session(WriteServices);
//     session.UseForTheToolkit();
//     QApplication app(argc, argv);

#include "tests/support/sessionbus.h"
#include "tests/support/xvfb.h"

#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>

class TestSession {
public:
    // Writes the services the bus may start into the session's Services() (SessionBus::WriteService),
    // and what they need into its Folder(); returns why the tests that need them cannot run, or
    // nothing when they can.
    using ServiceWriter = std::function<QString(const TestSession& session)>;

    // writeServices runs before the bus starts, once the server and the folder are there.
    explicit TestSession(const ServiceWriter& writeServices = {});

    const Xvfb& Server() const { return FServer; }
    // nullptr when the server did not start.
    const SessionBus* Bus() const { return FBus.get(); }
    QString Folder() const { return FFolder.path(); }
    QString Services() const { return FFolder.path() + QStringLiteral("/services"); }
    // Why the tests that need the session cannot run: the server, the services, the bus, the
    // first that failed; empty when none did.
    const QString& Problem() const { return FProblem; }

    // Points this process's toolkit at the session (the display, the folder for its runtime
    // files, the bus), or at the offscreen platform when the server did not start.
    void UseForTheToolkit() const;

private:
    Xvfb FServer;
    QTemporaryDir FFolder;
    std::unique_ptr<SessionBus> FBus;
    QString FProblem;
};
