#pragma once
// Two machines for a test: network namespaces joined by a veth pair, the server's end at
// 10.213.0.1/24, fd00:213::1/64 and fe80::213:1/64, the client's at 10.213.0.2/24,
// fd00:213::2/64 and fe80::213:2/64, each namespace with lo up too. Made with
// ip (iproute2), which needs root; removed again when the pair goes, with whatever still
// runs in them (which can only be what the test started there). The veth pair goes with its
// namespaces.
//
//     NamespacePair pair;
//     QByteArray why;
//     if (!pair.Make(&why))
//         QSKIP(qPrintable("cannot make network namespaces here: " + why));
//     RunTool(pair.Ip(), pair.In(pair.Server(), {"ss", "-ltn"}));

#include <QByteArray>
#include <QString>
#include <QStringList>

class NamespacePair {
public:
    static constexpr char ServerAddress[] = "10.213.0.1";
    static constexpr char ClientAddress[] = "10.213.0.2";
    static constexpr char ServerIPv6Address[] = "fd00:213::1";
    static constexpr char ClientIPv6Address[] = "fd00:213::2";
    static constexpr char ServerLinkLocal[] = "fe80::213:1";
    static constexpr char ClientLinkLocal[] = "fe80::213:2";

    // Names the namespaces and finds ip; makes nothing yet.
    NamespacePair();
    ~NamespacePair();
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    // Makes the namespaces and the pair; false when a step fails, with the step and what ip
    // said in *why. Made() tells whether anything was made before that.
    bool Make(QByteArray* why);
    bool Made() const { return FMade; }

    // The path of ip; empty when it is not installed.
    const QString& Ip() const { return FIp; }
    const QString& Server() const { return FServer; }
    const QString& Client() const { return FClient; }
    // The names of the pair's ends, in the server's and in the client's namespace.
    const QString& ServerLink() const { return FServerLink; }
    const QString& ClientLink() const { return FClientLink; }
    // Gives the client its own hosts file, which `ip netns exec` puts in place of /etc/hosts
    // for the programs it runs there (/etc/netns/<client>/hosts, removed with the pair).
    bool SetClientHosts(const QByteArray& text);
    // The arguments for ip that run command in the namespace ns.
    QStringList In(const QString& ns, const QStringList& command) const;

private:
    QString FIp, FServer, FClient, FServerLink, FClientLink;
    bool FClientHosts = false;
    bool FMade = false;
};

// While it lives, the calling thread (and no other) is in the network namespace ns that ip
// made: the sockets it makes from then on belong there.
class ThreadInNamespace {
public:
    explicit ThreadInNamespace(const QString& ns);
    ~ThreadInNamespace() { Leave(); }
    ThreadInNamespace(const ThreadInNamespace&) = delete;
    ThreadInNamespace& operator=(const ThreadInNamespace&) = delete;

    bool Entered() const { return FEntered; }
    // Back to the namespace the thread came from; nothing when it is back already.
    void Leave();

private:
    int FOwn = -1;
    bool FEntered = false;
};
