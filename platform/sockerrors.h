#pragma once
// Socket error numbers and their texts. Errors are reported under the numbers of the socket
// error table that the protocol's peers and users know ("10054:Connection reset by peer");
// POSIX errno values are translated to their counterpart in the same table.

#include <QByteArray>
#include <sys/socket.h>

namespace sockerrors {

// What a socket component that cannot set its socket up fails with.
inline constexpr char SetupFailed[] = "Initializaton of windows sockets failed";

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
