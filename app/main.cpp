// Dirlako: a small messenger for a local network.

#include "errordisplay.h"
#include "exceptions.h"
#include "uDirlako.h"

#include <QApplication>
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
    window->setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window->size(),
                                            app.primaryScreen()->availableGeometry()));
    window->show();
    return app.exec();
}
