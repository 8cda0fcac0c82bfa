#pragma once
// Failures that end quietly. Every failure on the listening side ends its connection without a
// word to the user, and an error that a handler raises is dropped where the component raised
// the event (OnStatus, OnMSG, OnClientContact, OnDisconnect), as is a failing abort at a time-out
// or at destruction. Quiet to the user is not invisible to the developer: what was caught is
// written to the logging category dirlako.quiet, off unless switched on
// (QT_LOGGING_RULES="dirlako.quiet.debug=true"). Each failure is caught once, where it ends.

#include <QByteArray>
#include <exception>
#include <utility>

// Whether dirlako.quiet is switched on.
bool QuietLogOn() noexcept;

// Writes where, and what failure holds (its class and message where it has them), to
// dirlako.quiet when that is switched on.
void LogQuietFailure(const char* where, const std::exception_ptr& failure) noexcept;

// The same with what failed in brackets after where, as place() writes it: a peer's address,
// "serve (fe80::1%eth0): ...". place is asked only when the log is switched on, since writing
// it may cost (an address's interface name takes a socket for a moment).
template <class Place>
void LogQuietFailure(const char* where, const std::exception_ptr& failure, const Place& place) noexcept
{
    if (!QuietLogOn())
        return;
    try {
        const QByteArray at = where + (" (" + place() + ')');
        LogQuietFailure(at.constData(), failure);
    } catch (...) {
        // The log itself failed: there is nowhere else to tell it.
    }
}

// Runs f; whatever it throws is written to dirlako.quiet with where, and dropped. Whether f
// ran to its end.
template <class F>
bool Quietly(const char* where, F&& f) noexcept
{
    try {
        std::forward<F>(f)();
        return true;
    } catch (...) {
        LogQuietFailure(where, std::current_exception());
        return false;
    }
}

// The same for a failure of what place() names (a connection's peer: AddressTextLater,
// socketaddress.h).
template <class Place, class F>
bool Quietly(const char* where, const Place& place, F&& f) noexcept
{
    try {
        std::forward<F>(f)();
        return true;
    } catch (...) {
        LogQuietFailure(where, std::current_exception(), place);
        return false;
    }
}
