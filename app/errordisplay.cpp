/*
 * Turns exceptions into modal boxes. Run catches what a handler throws and hands it to Show, which
 * builds the text through ErrorText and BoxText and opens the box through ExecBox.
 * ShowStartupError uses BoxText and ExecBox as well, but does not look at the closing flag, which
 * only Run obeys.
 */
#include "errordisplay.h"

#include "exceptions.h"
#include "windowtexts.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <cstdio>

namespace errordisplay {
namespace {

bool gClosing = false;
std::function<void(QMessageBox&)> gBoxHook;

void ExecBox(QMessageBox& box)
{
    // A message may contain characters that look like markup; left to guess the format, the box
    // could render them instead of showing them.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    if (gBoxHook)
        gBoxHook(box);
    box.exec();
}

} // namespace

QString TitleFromFileName(const QString& fileName)
{
    QString title = fileName.section(QLatin1Char('.'), 0, 0);
    if (title.size() > 1)
        title = title.left(1) + title.mid(1).toLower();
    return title;
}

QString ApplicationTitle()
{
    return TitleFromFileName(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

QByteArray BoxText(const QByteArray& message)
{
    // Compared unsigned, so that the last byte of a multi-byte UTF-8 character (128 or more)
    // counts as greater than "." (46). "Failed!" stays as it is, "!" being 33, while "Again?"
    // becomes "Again?.", "?" being 63.
    if (!message.isEmpty() && static_cast<unsigned char>(message.back()) > '.')
        return message + '.';
    return message;
}

QString ErrorText(const std::exception& error)
{
    const auto* own = dynamic_cast<const Exception*>(&error);
    const QByteArray message = own ? own->Message() : QByteArray(error.what());
    return QString::fromUtf8(BoxText(message));
}

void Show(const std::exception& error)
{
    if (dynamic_cast<const EAbort*>(&error))
        return;
    QPointer<QWidget> active = QApplication::activeWindow();
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), ErrorText(error), QMessageBox::Ok, active);
    ExecBox(box);
    if (active)
        active->activateWindow();
}

void Run(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const std::exception& error) {
        // Read when the error arrives, not when the handler starts: a handler begun before the
        // closing and failing after it stays silent.
        if (!gClosing)
            Show(error);
    } catch (...) {
        // Not of an exception class: nothing tells what it was, and it must not reach the
        // event loop.
        if (!gClosing)
            Show(Exception(windowtexts::UnknownError));
    }
}

void SetClosing(bool closing)
{
    gClosing = closing;
}

QString StartupErrorText(const char* className, const QByteArray& message)
{
    // One call fills all three places in a single pass; chained calls would also replace a "%2" or
    // "%3" contained in a text already put in.
    return QString::fromUtf8(windowtexts::StartupError)
        .arg(QLatin1String(className), QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
             QString::fromUtf8(BoxText(message)));
}

void ShowStartupError(const char* className, const QByteArray& message)
{
    const QString text = StartupErrorText(className, message);
    // Written before the box, which blocks until it is closed; line breaks become spaces to keep
    // the report on one line.
    std::fprintf(stderr, "%s: %s\n", windowtexts::ApplicationError, text.toLocal8Bit().replace('\n', ' ').constData());
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(windowtexts::ApplicationError), text, QMessageBox::Ok);
    ExecBox(box);
}

void SetBoxHook(std::function<void(QMessageBox&)> hook)
{
    gBoxHook = std::move(hook);
}

} // namespace errordisplay
