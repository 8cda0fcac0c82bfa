/*
 * Converts IPv4 and IPv6 socket addresses between their binary form and text or parts. The readers
 * choose the layout by ss_family and give 0 or an empty text for another family. The builders
 * start from zeroed structures, so whatever they do not set stays 0. No state is shared; the scope
 * that IPv6Literal puts into sin6_scope_id is what AddressText writes after the "%".
 */
#include "platform/socketaddress.h"

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>

socklen_t AddressLength(const sockaddr_storage& address)
{
    switch (address.ss_family) {
    case AF_INET:
        return sizeof(sockaddr_in);
    case AF_INET6:
        return sizeof(sockaddr_in6);
    default:
        return 0;
    }
}

QByteArray AddressText(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN + 1 + IF_NAMESIZE] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        if (!::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text))
            return {};
        return text;
    }
    if (address.ss_family != AF_INET6)
        return {};
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!::inet_ntop(AF_INET6, &in6.sin6_addr, text, INET6_ADDRSTRLEN))
        return {};
    QByteArray result(text);
    if (in6.sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        result += '%';
        result += ::if_indextoname(in6.sin6_scope_id, name) ? QByteArray(name) : QByteArray::number(in6.sin6_scope_id);
    }
    return result;
}

int AddressPort(const sockaddr_storage& address)
{
    switch (address.ss_family) {
    case AF_INET:
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    case AF_INET6:
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    default:
        return 0;
    }
}

sockaddr_storage IPv4Address(in_addr_t address, int port)
{
    sockaddr_storage storage{};
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address;
    // The cast keeps only the low 16 bits, so port must already lie within 0..65535: 65536 would
    // become 0.
    in.sin_port = htons(static_cast<uint16_t>(port));
    return storage;
}

sockaddr_storage IPv6Address(const sockaddr_in6& address)
{
    sockaddr_storage storage{};
    std::memcpy(&storage, &address, sizeof address);
    return storage;
}

bool LooksLikeIPv6(const QByteArray& host)
{
    return host.contains(':');
}

std::optional<sockaddr_in6> IPv6Literal(const QByteArray& host)
{
    QByteArray text = host;
    if (text.startsWith('[') && text.endsWith(']'))
        text = text.mid(1, text.size() - 2);
    // inet_pton() stops at the first zero byte, so without this "::1" followed by a zero byte and
    // more text would pass as "::1".
    if (text.contains('\0'))
        return std::nullopt;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    const qsizetype percent = text.indexOf('%');
    const QByteArray numbers = percent < 0 ? text : text.left(percent);
    if (::inet_pton(AF_INET6, numbers.constData(), &address.sin6_addr) != 1)
        return std::nullopt;
    if (percent >= 0) {
        // The interface by its name here, or by its number.
        const QByteArray scope = text.mid(percent + 1);
        // A name is tried before a number, so an interface whose name is all digits wins. An empty
        // scope ("fe80::1%") gives 0, then fails toUInt and yields nothing; "%0" is refused as
        // well, since 0 means no scope.
        unsigned index = scope.isEmpty() ? 0 : ::if_nametoindex(scope.constData());
        if (index == 0) {
            bool number = false;
            index = scope.toUInt(&number);
            if (!number || index == 0)
                return std::nullopt;
        }
        address.sin6_scope_id = index;
    }
    return address;
}
