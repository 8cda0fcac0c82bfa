// Dirlako: a small messenger for a local network.

#include "absentbus.h"
#include "descriptorlimit.h"
#include "errordisplay.h"
#include "exceptions.h"
#include "terminationsignals.h"
#include "uDirlako.h"
#include "windowtexts.h"

#include <QApplication>
#include <QLoggingCategory>
#include <cstdio>
#include <cstdlib>

namespace {

// Installed only while the application object is made: a fatal error of the toolkit then (no
// display can be opened, say) is a start-up error, reported on standard error only, with exit
// code 1. Every other message goes to standard error as it would without this handler.
void StartupMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s: %s\n", windowtexts::ApplicationError, message.toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
}

} // namespace

// Off unless switched on (QT_LOGGING_RULES="dirlako.start.debug=true"): where this copy will
// start the messenger command from, which tells an installed copy from the one in the build tree.
Q_LOGGING_CATEGORY(lcStart, "dirlako.start", QtInfoMsg)

int main(int argc, char* argv[])
{
    // Before the toolkit starts any thread of its own.
    TerminationSignals::Block();
    // Read from the start, also while a start-up error is shown: made now, because start-up
    // fails when the descriptors run out, and then none would be left for it.
    TerminationSignals ending;
    RaiseDescriptorLimit();

    // Where no session bus is set, none is connected and none started, from the application's
    // start on: its accessibility bridge and the notification ask for it.
    StayOffAbsentSessionBus sessionBus;
    const QtMessageHandler previous = qInstallMessageHandler(StartupMessageHandler);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    sessionBus.Settle();

    std::unique_ptr<TDirlako> window;
    // The end of the session, Ctrl+C or a lost terminal closes the window as its close button
    // does; quitting as well ends any loop still running on top, such as an error box's. Before
    // there is a window, it ends the start-up error box with the start-up's exit code, 1: only
    // exit() ends a loop other than the application's, which is not running yet.
    QObject::connect(&ending, &TerminationSignals::received, &app, [&window] {
        if (!window) {
            QCoreApplication::exit(1);
            return;
        }
        window->close();
        QCoreApplication::quit();
    });
    ending.Watch();
    try {
        window = std::make_unique<TDirlako>();
    } catch (const Exception& error) {
        errordisplay::ShowStartupError(error.ClassName(), error.Message());
        return 1;
    } catch (const std::exception& error) {
        errordisplay::ShowStartupError(windowtexts::OtherErrorClass, error.what());
        return 1;
    } catch (...) {
        errordisplay::ShowStartupError(windowtexts::OtherErrorClass, windowtexts::UnknownError);
        return 1;
    }
    qCDebug(lcStart, "system root %s", window->SystemRoot().constData());
    window->show();
    return app.exec();
}
