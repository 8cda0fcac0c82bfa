#include "platform/sockerrors.h"

#include <array>
#include <cerrno>

namespace sockerrors {
namespace {

// A failed connection attempt whose error means that the peer could not be reached: it is not
// shown by number, the attempt simply failed.
constexpr bool Unreachable = true;

struct Entry {
    int number;                // the number that peers and users know
    std::array<int, 2> posix;  // its POSIX counterparts, 0 where there are fewer
    const char* description;
    bool unreachable = false;
};

// The one table of socket errors. No socket component ever shuts down its own side, so a write
// that meets EPIPE meets a connection that the peer has reset (Linux says EPIPE for a reset
// after the peer's orderly close): the same error as the reset. EAGAIN and EWOULDBLOCK are the
// same value on Linux.
constexpr Entry Table[] = {
    {10004, {EINTR}, "Interrupted system call"},
    {10009, {EBADF}, "Bad file number"},
    {10013, {EACCES}, "Permission denied"},
    {10014, {EFAULT}, "Bad address"},
    {10022, {EINVAL}, "Invalid argument"},
    {10024, {EMFILE}, "Too many open files"},
    {10035, {EWOULDBLOCK}, "Operation would block"},
    {10036, {EINPROGRESS}, "Operation now in progress"},
    {10037, {EALREADY}, "Operation already in progress"},
    {10038, {ENOTSOCK}, "Socket operation on non-socket"},
    {10039, {EDESTADDRREQ}, "Destination address required"},
    {10040, {EMSGSIZE}, "Message too long"},
    {10041, {EPROTOTYPE}, "Wrong protocol type for socket"},
    {10042, {ENOPROTOOPT}, "Bad protocol option"},
    {10043, {EPROTONOSUPPORT}, "Protocol not supported"},
    {10044, {ESOCKTNOSUPPORT}, "Socket type not supported"},
    {10045, {EOPNOTSUPP}, "Operation not supported on socket"},
    {10046, {EPFNOSUPPORT}, "Protocol family not supported"},
    {10047, {EAFNOSUPPORT}, "Address family not supported by protocol family"},
    {10048, {EADDRINUSE}, "Address already in use"},
    {10049, {EADDRNOTAVAIL}, "Can't assign requested address"},
    {10050, {ENETDOWN}, "Network is down", Unreachable},
    {10051, {ENETUNREACH}, "Network is unreachable", Unreachable},
    {10052, {ENETRESET}, "Network dropped connection or reset"},
    {10053, {ECONNABORTED}, "Software caused connection abort"},
    {10054, {ECONNRESET, EPIPE}, "Connection reset by peer"},
    {10055, {ENOBUFS}, "No buffer space available"},
    {10056, {EISCONN}, "Socket is already connected"},
    {10057, {ENOTCONN}, "Socket is not connected"},
    {10058, {ESHUTDOWN}, "Can't send after socket shutdown"},
    {10059, {ETOOMANYREFS}, "Too many references, can't splice"},
    {10060, {ETIMEDOUT}, "Connection timed out", Unreachable},
    {10061, {ECONNREFUSED}, "Connection refused", Unreachable},
    {10062, {ELOOP}, "Too many levels of symbolic links"},
    {10063, {ENAMETOOLONG}, "File name too long"},
    {10064, {EHOSTDOWN}, "Host is down", Unreachable},
    {10065, {EHOSTUNREACH}, "No route to Host", Unreachable},
    {10066, {ENOTEMPTY}, "Directory not empty"},
    {10067, {}, "Too many processes"},
    {10068, {EUSERS}, "Too many users"},
    {10069, {EDQUOT}, "Disc quota exceeded"},
    {10070, {ESTALE}, "Stale NFS file handle"},
    {10071, {EREMOTE}, "Too many levels of remote in path"},
    {10091, {}, "Network subsystem is unavailable"},
    {10092, {}, "Incompatible version of WINSOCK.DLL"},
    {10093, {}, "Successful WSAStartup not yet performed"},
    {11001, {}, "Host not found"},
    {11002, {}, "Non-Authoritative Host not found"},
    {11003, {}, "Non-Recoverable error: FORMERR, REFUSED, NOTIMP"},
    {11004, {}, "Valid name, no data record of requested type"},
};

const Entry* ByErrno(int posixErrno)
{
    for (const Entry& e : Table)
        for (int p : e.posix)
            if (p != 0 && p == posixErrno)
                return &e;
    return nullptr;
}

} // namespace

int FromErrno(int posixErrno)
{
    const Entry* e = ByErrno(posixErrno);
    return e ? e->number : posixErrno;
}

QByteArray Text(int number)
{
    for (const Entry& e : Table)
        if (e.number == number)
            return QByteArray::number(number) + ':' + e.description;
    return "Unknown Error No. " + QByteArray::number(number);
}

QByteArray TextOfErrno(int posixErrno)
{
    return Text(FromErrno(posixErrno));
}

bool MeansUnreachable(int posixErrno, int family)
{
    // Over IPv6 the system has no address to connect from: IPv6 is switched off (the sockets
    // are still made), or the interface has no address of its own yet. Over IPv4 the same error
    // means that the local ports are used up, which is worth its number.
    if (family == AF_INET6 && posixErrno == EADDRNOTAVAIL)
        return true;
    const Entry* e = ByErrno(posixErrno);
    return e && e->unreachable;
}

} // namespace sockerrors
