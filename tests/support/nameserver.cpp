#include "tests/support/nameserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

NameServer::NameServer()
{
    FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(53);
    FListening = ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

NameServer::~NameServer()
{
    ::close(FSocket);
}

bool NameServer::Answer(const QList<QByteArray>& addresses)
{
    pollfd p{FSocket, POLLIN, 0};
    if (::poll(&p, 1, 15000) != 1)
        return false;
    unsigned char query[512];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(FSocket, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
    // The header, then the question: a name of labels up to the empty one, its type and class.
    ssize_t end = 12;
    while (end < n && query[end] != 0)
        end += 1 + query[end];
    end += 1 + 4;
    if (n < 12 || end > n)
        return false;
    const int type = query[end - 4] << 8 | query[end - 3];
    constexpr int A = 1, AAAA = 28;
    QList<QByteArray> records; // the addresses' bytes in network order
    for (const QByteArray& address : addresses) {
        const bool v6 = address.contains(':');
        QByteArray bytes(v6 ? 16 : 4, '\0');
        if ((type == A && !v6) || (type == AAAA && v6))
            if (::inet_pton(v6 ? AF_INET6 : AF_INET, address.constData(), bytes.data()) == 1)
                records << bytes;
    }
    QByteArray reply(reinterpret_cast<const char*>(query), int(end));
    const char header[] = {'\x81', '\x80', 0, 1, 0, char(records.size()), 0, 0, 0, 0};
    reply.replace(2, 10, header, 10); // a response, no error, one question, no more sections
    for (const QByteArray& bytes : records) {
        // The question's name (a pointer to offset 12), its type, class IN, a minute, the bytes.
        const char record[] = {'\xc0', '\x0c', 0, char(type), 0, 1, 0, 0, 0, '\x3c', 0, char(bytes.size())};
        reply.append(record, sizeof record);
        reply.append(bytes);
    }
    return ::sendto(FSocket, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<sockaddr*>(&from),
                    length) == reply.size();
}
