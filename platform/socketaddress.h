#pragma once
// Socket addresses of both families, IPv4 and IPv6, as the listener's accept and the sender's
// lookup give them, and their text as people write them.

#include <QByteArray>
#include <optional>
#include <netinet/in.h>
#include <sys/socket.h>

// The size of the address that address.ss_family says it holds (0 for another family).
socklen_t AddressLength(const sockaddr_storage& address);

// The host of an address as people write it: IPv4 dotted ("10.213.0.1"), IPv6 compressed as
// inet_ntop() gives it ("2001:db8::7"), with a scoped (link-local) one's interface after a "%"
// ("fe80::1%eth0"; its number where the interface has no name here). Empty for another family.
// The interface's name is the one it has in the calling thread's network namespace; looking it
// up takes a socket for a moment, and where none is to be had (a full descriptor table) the
// number is written instead.
QByteArray AddressText(const sockaddr_storage& address);
// The same, written only when asked: what a failure of a connection with address names for the
// quiet log (Quietly, quietly.h), which asks only when it is switched on.
inline auto AddressTextLater(const sockaddr_storage& address)
{
    return [address] { return AddressText(address); };
}
// The port of an address of either family; 0 for another family.
int AddressPort(const sockaddr_storage& address);

// Either family's address from its parts (address in network byte order).
sockaddr_storage IPv4Address(in_addr_t address, int port);
sockaddr_storage IPv6Address(const sockaddr_in6& address);

// The IPv6 address that host writes, as the host box takes one: "2001:db8::7", "fe80::1%eth0"
// (an interface's name or number after the "%"), also in brackets ("[fd00::2]"); the port is
// not set. Nothing when host writes no IPv6 address, or names an interface that is not there.
std::optional<sockaddr_in6> IPv6Literal(const QByteArray& host);
// Whether host is written as an IPv6 address would be (it has a colon, which no host name
// has), whether or not it writes a usable one.
bool LooksLikeIPv6(const QByteArray& host);
