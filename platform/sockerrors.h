#pragma once
// Socket error numbers and their texts. Errors are reported under the numbers of the
// Windows Sockets table that the protocol's peers and users know ("10054:Connection reset by
// peer"); POSIX errno values are translated to their counterpart in the same table.

#include <QByteArray>

namespace sockerrors {

constexpr int WouldBlock = 10035;

// The table number for a POSIX errno value; the errno itself when the table has no counterpart.
int FromErrno(int posixErrno);

// Whether a table number counts as an error (above 10000 and not the would-block number).
bool IsError(int number);

// "NNNNN:description", or "Unknown Error No. N" for a number the table lacks.
QByteArray Text(int number);

} // namespace sockerrors
