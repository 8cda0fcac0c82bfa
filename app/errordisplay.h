#pragma once
// The one place where errors that escape a window handler end up: the application's error
// box (the message, the application's title, a stop icon and one OK button), and the report
// of an error that ends the program during its start-up.

#include <QByteArray>
#include <QString>
#include <exception>
#include <functional>

class QMessageBox;

namespace errordisplay {

// The program file's name without its folder, cut before its first "." and with every
// character after the first in lower case: "MyChat.EXE" gives "Mychat".
QString ApplicationTitle();
QString TitleFromFileName(const QString& fileName);

// The message as the error box shows it: with "." appended when its last character's code
// is greater than that of ".".
QByteArray BoxText(const QByteArray& message);

// The text of the error box for error.
QString ErrorText(const std::exception& error);

// Shows the error box for an error that escaped a handler; the silent abort class is dropped.
void Show(const std::exception& error);

// Runs a handler; an error that escapes it goes to Show, whatever was thrown. Nothing is shown
// once the window has begun to close: a wait cut short by the closing is no error for the user.
void Run(const std::function<void()>& handler);

// Wraps a handler for connecting it to a signal.
template <typename F>
auto Guarded(F handler)
{
    return [handler](auto&&... args) { Run([&] { handler(args...); }); };
}

void SetClosing(bool closing);

// The start-up error: a box titled "Application Error" naming the error's class and
// message, also written on standard error.
void ShowStartupError(const char* className, const QByteArray& message);
QString StartupErrorText(const char* className, const QByteArray& message);

// For tests: called with each box just before it is shown (modal). The hook may close it.
void SetBoxHook(std::function<void(QMessageBox&)> hook);

} // namespace errordisplay
