#include "tests/support/testsession.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

TestSession::TestSession(const ServiceWriter& writeServices)
{
    if (FServer.Display().isEmpty()) {
        FProblem = QStringLiteral("Xvfb could not be started (Debian package xvfb)");
        return;
    }
    if (!FFolder.isValid() || !QDir().mkpath(Services())) {
        FProblem = QStringLiteral("the test's folder cannot be made");
        return;
    }
    if (writeServices)
        FProblem = writeServices(*this);
    // What the bus starts takes the bus's environment: the session's display and folder.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(FServer.Display()));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), Folder());
    FBus = std::make_unique<SessionBus>(Folder(), QStringList{Services()}, environment);
    if (!FBus->Started() && FProblem.isEmpty())
        FProblem = QStringLiteral("dbus-daemon (Debian package dbus) did not start");
}

void TestSession::UseForTheToolkit() const
{
    FServer.UseForTheToolkit(false);
    if (!FBus)
        return;
    // The program's own folder for the toolkit's runtime files, as a session has one.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(Folder()));
    qputenv("DBUS_SESSION_BUS_ADDRESS", FBus->Address());
}
