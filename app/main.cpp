// Dirlako: a small messenger for a local network.

#include "errordisplay.h"
#include "exceptions.h"
#include "uDirlako.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QScreen>
#include <QStyle>
#include <cstdio>
#include <cstdlib>

namespace {

// Until the window is up, a fatal error of the toolkit (no display can be opened, say) is a
// start-up error: reported on standard error only, exit code 1.
void StartupMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "Application Error: %s\n", message.toLocal8Bit().constData());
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
    const QtMessageHandler previous = qInstallMessageHandler(StartupMessageHandler);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);

    std::unique_ptr<TDirlako> window;
    try {
        window = std::make_unique<TDirlako>();
    } catch (const Exception& error) {
        errordisplay::ShowStartupError(error.ClassName(), error.Message());
        return 1;
    } catch (const std::exception& error) {
        errordisplay::ShowStartupError("Exception", error.what());
        return 1;
    }
    qCDebug(lcStart, "system root %s", window->SystemRoot().constData());
    window->setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window->size(),
                                            app.primaryScreen()->availableGeometry()));
    window->show();
    return app.exec();
}
