#pragma once
// The texts that the socket components fail with, each once. Errors of the system are reported
// under the numbers of the socket error table that the protocol's peers and users know
// ("10054:Connection reset by peer"); POSIX errno values are translated to their counterpart in
// the same table. The failures of the components' own, which have no number, are named below.
// The progress texts are the status table's (status.h).

#include <QByteArray>
#include <sys/socket.h>

namespace sockerrors {

// ---- the failures without a number ------------------------------------------------------------

// No socket can be made.
inline constexpr char SetupFailed[] = "Initializaton of windows sockets failed";
// The host's name was not looked up within TimeOut, or the lookup was cancelled.
inline constexpr char HostLookupTimedOut[] = "Host Lookup Timed Out";
inline constexpr char HostLookupCanceled[] = "Host Lookup Canceled";
// A post on a sender that is still connected, or still resolving or connecting.
inline constexpr char AlreadyConnected[] = "Already connected";
// How a connection attempt ended: its time-out, a cancel, the peer not reached.
inline constexpr char ConnectionTimedOut[] = "Connection Timed out";
inline constexpr char ConnectionCanceled[] = "Connection Canceled";
inline constexpr char ConnectionFailed[] = "Connection Failed";
// No address for the host: none written, none found, or 0.0.0.0 or ::.
inline constexpr char NullRemoteAddress[] = "Null Remote Address";
// A write or a read that a cancel cut short (EAbortError).
inline constexpr char SendAborted[] = "Socket send aborted";
// A listener's Port outside 0..65535 (ERangeError).
inline constexpr char RangeCheckError[] = "Range check error";
// An accept step after the listener's cancel.
inline constexpr char AcceptingCanceled[] = "Accepting Canceled";
// An accept step that cannot take the connection on: the listening socket's notification
// reported an error, or no worker could be made for it.
inline constexpr char DataConnectionFailed[] = "Error creating Data Connection";

// ---- the numbered errors ----------------------------------------------------------------------

// The table number for a POSIX errno value; the errno itself when the table has no counterpart.
int FromErrno(int posixErrno);

// "NNNNN:description", or "Unknown Error No. N" for a number the table lacks.
QByteArray Text(int number);
// The text of a POSIX errno value: Text(FromErrno(posixErrno)).
QByteArray TextOfErrno(int posixErrno);

// Whether a connection attempt to an address of family that failed with posixErrno failed
// because the peer could not be reached (refused, unreachable, timed out, down), rather than for
// a reason worth its number.
bool MeansUnreachable(int posixErrno, int family = AF_INET);

} // namespace sockerrors
