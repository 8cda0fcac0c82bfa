#pragma once
// A name server on 127.0.0.1:53 of the test's own network (ownnamespaces.h). It answers a
// query only when told, so a lookup takes as long as the test wants.

#include <QByteArray>
#include <QList>

class NameServer {
public:
    NameServer();
    ~NameServer();
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    bool Listening() const { return FListening; }

    // Waits (bounded) for the next query and answers it with the addresses given of the family
    // it asks for, in that order: a query for IPv4 addresses (A) with the dotted ones, one for
    // IPv6 addresses (AAAA) with the IPv6 ones ("::1"). Queries for other record types, and
    // those for a family of which none is given, get an answer without records.
    bool Answer(const QList<QByteArray>& addresses);

private:
    int FSocket = -1;
    bool FListening = false;
};
