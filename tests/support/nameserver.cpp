#include "nameserver.h"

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

bool NameServer::Answer(const QList<QByteArray>& dotted)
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
    const bool wantsA = query[end - 4] == 0 && query[end - 3] == 1;
    const int records = wantsA ? int(dotted.size()) : 0;
    QByteArray reply(reinterpret_cast<const char*>(query), int(end));
    const char header[] = {'\x81', '\x80', 0, 1, 0, char(records), 0, 0, 0, 0};
    reply.replace(2, 10, header, 10); // a response, no error, one question, no more sections
    for (int i = 0; i < records; ++i) {
        const in_addr_t address = ::inet_addr(dotted[i].constData());
        // The question's name (a pointer to offset 12), type A, class IN, a minute, 4 bytes.
        reply.append("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
        reply.append(reinterpret_cast<const char*>(&address), 4);
    }
    return ::sendto(FSocket, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<sockaddr*>(&from),
                    length) == reply.size();
}
