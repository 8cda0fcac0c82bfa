#pragma once
// Failures that end quietly. Every failure on the listening side ends its connection without a
// word to the user, and an error that a handler raises is dropped where the component raised
// the event (OnStatus, OnMSG, OnClientContact, OnDisconnect), as is a failing abort at a time-out
// or at destruction. Quiet to the user is not invisible to the developer: what was caught is
// written to the logging category dirlako.quiet, off unless switched on
// (QT_LOGGING_RULES="dirlako.quiet.debug=true"). Each failure is caught once, where it ends.

#include <exception>
#include <sys/socket.h>
#include <utility>

// Writes where, and what failure holds (its class and message where it has them), to
// dirlako.quiet when that is switched on; with a peer, its address in brackets after where, as
// AddressText (socketaddress.h) writes it: "serve (fe80::1%eth0): ...".
void LogQuietFailure(const char* where, const std::exception_ptr& failure,
                     const sockaddr_storage* peer = nullptr) noexcept;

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

// The same for a failure of a connection with peer.
template <class F>
bool Quietly(const char* where, const sockaddr_storage& peer, F&& f) noexcept
{
    try {
        std::forward<F>(f)();
        return true;
    } catch (...) {
        LogQuietFailure(where, std::current_exception(), &peer);
        return false;
    }
}
