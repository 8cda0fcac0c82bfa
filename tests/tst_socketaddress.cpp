// Socket addresses of both families: the text that people write for a peer's address, and the
// IPv6 addresses that the host box takes as they are written.

#include "platform/socketaddress.h"

#include <QTest>
#include <arpa/inet.h>
#include <net/if.h>

// Checks the conversions between socket addresses and text in both directions. textForms() starts
// from an address structure, writes it as text and, for IPv6, parses that text back; literals()
// starts from typed text, parses it and writes the result out again. The tables look up the index
// of the "lo" interface at run time, so the tests need a system that has it.
Q_DECLARE_METATYPE(sockaddr_storage)

namespace {

// The numbers must be a plain IPv6 address without "%interface", which inet_pton does not accept;
// the scope is passed separately as an interface index.
sockaddr_storage V6(const char* numbers, unsigned scope = 0, int port = 0)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_scope_id = scope;
    // The structure holds the port in network byte order; the cast limits it to 0 to 65535.
    a.sin6_port = htons(uint16_t(port));
    ::inet_pton(AF_INET6, numbers, &a.sin6_addr);
    return IPv6Address(a);
}

} // namespace

class tst_socketaddress : public QObject {
    Q_OBJECT
private slots:
    void textForms_data();
    void textForms();
    void literals_data();
    void literals();
};

void tst_socketaddress::textForms_data()
{
    QTest::addColumn<sockaddr_storage>("address");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("port");
    // if_nametoindex gives 0 when there is no such interface, and the "%lo" row would then fail.
    const unsigned lo = ::if_nametoindex("lo");
    QTest::newRow("IPv4") << IPv4Address(::inet_addr("10.213.0.1"), 6711) << QByteArray("10.213.0.1") << 6711;
    QTest::newRow("IPv6 loopback") << V6("::1", 0, 40000) << QByteArray("::1") << 40000;
    QTest::newRow("zeros compressed") << V6("2001:0db8:0:0:0:0:0:7") << QByteArray("2001:db8::7") << 0;
    // Both runs of zeros are two groups long, so this row settles the tie: the first one is
    // compressed.
    QTest::newRow("the longest run of zeros") << V6("2001:db8:0:0:1:0:0:1") << QByteArray("2001:db8::1:0:0:1") << 0;
    QTest::newRow("link-local with its interface") << V6("fe80::1", lo) << QByteArray("fe80::1%lo") << 0;
    // An index without an interface is still written and must parse back, whereas an unknown name
    // is refused in literals_data().
    QTest::newRow("an interface not here by its number") << V6("fe80::1", 424242) << QByteArray("fe80::1%424242") << 0;
    QTest::newRow("IPv4-mapped") << V6("::ffff:10.0.0.1") << QByteArray("::ffff:10.0.0.1") << 0;
    // A zeroed structure has neither family: empty text, port 0, and no way back to check.
    QTest::newRow("another family") << sockaddr_storage{} << QByteArray() << 0;
}

void tst_socketaddress::textForms()
{
    QFETCH(sockaddr_storage, address);
    QFETCH(QByteArray, text);
    QFETCH(int, port);
    QCOMPARE(AddressText(address), text);
    QCOMPARE(AddressPort(address), port);
    // What is shown for an IPv6 peer can be typed into the host box to reach it again.
    if (address.ss_family == AF_INET6) {
        const std::optional<sockaddr_in6> back = IPv6Literal(text);
        // Returns on failure, which keeps the dereferences below from touching an empty optional.
        QVERIFY(back);
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        QVERIFY(IN6_ARE_ADDR_EQUAL(&back->sin6_addr, &in6.sin6_addr));
        QCOMPARE(back->sin6_scope_id, in6.sin6_scope_id);
    }
}

// Looking like IPv6 is the wider test: malformed literals answer true there and still yield no
// address.
void tst_socketaddress::literals_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("looksLikeIPv6");
    QTest::addColumn<QByteArray>("address"); // as AddressText writes it; empty: none
    QTest::newRow("global") << QByteArray("2001:db8::7") << true << QByteArray("2001:db8::7");
    QTest::newRow("written out") << QByteArray("2001:DB8:0:0:0:0:0:7") << true << QByteArray("2001:db8::7");
    QTest::newRow("in brackets") << QByteArray("[fd00::2]") << true << QByteArray("fd00::2");
    QTest::newRow("link-local, interface by name") << QByteArray("fe80::1%lo") << true << QByteArray("fe80::1%lo");
    QTest::newRow("link-local, interface by number")
        << "fe80::1%" + QByteArray::number(::if_nametoindex("lo")) << true << QByteArray("fe80::1%lo");
    QTest::newRow("link-local in brackets") << QByteArray("[fe80::1%lo]") << true << QByteArray("fe80::1%lo");
    QTest::newRow("unspecified") << QByteArray("::") << true << QByteArray("::");
    QTest::newRow("no such interface") << QByteArray("fe80::1%nosuch0") << true << QByteArray();
    QTest::newRow("empty interface") << QByteArray("fe80::1%") << true << QByteArray();
    QTest::newRow("two runs of zeros") << QByteArray("2001:db8::7::1") << true << QByteArray();
    QTest::newRow("bracket unclosed") << QByteArray("[fd00::2") << true << QByteArray();
    QTest::newRow("with a port") << QByteArray("[fd00::2]:6711") << true << QByteArray();
    // The explicit length of 8 keeps the bytes after the zero. A parser that stopped at the zero
    // would accept this as "::1".
    QTest::newRow("zero byte inside") << QByteArray("::1\0junk", 8) << true << QByteArray();
    QTest::newRow("dotted IPv4") << QByteArray("10.213.0.1") << false << QByteArray();
    QTest::newRow("a name") << QByteArray("pcb") << false << QByteArray();
}

void tst_socketaddress::literals()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, looksLikeIPv6);
    QFETCH(QByteArray, address);
    QCOMPARE(LooksLikeIPv6(host), looksLikeIPv6);
    const std::optional<sockaddr_in6> literal = IPv6Literal(host);
    QCOMPARE(literal.has_value(), !address.isEmpty());
    if (literal) {
        QCOMPARE(literal->sin6_family, sa_family_t(AF_INET6));
        QCOMPARE(literal->sin6_port, in_port_t(0));
        // Comparing the rewritten text lets different spellings meet: "2001:DB8:0:0:0:0:0:7" must
        // come out as "2001:db8::7".
        QCOMPARE(AddressText(IPv6Address(*literal)), address);
    }
}

QTEST_GUILESS_MAIN(tst_socketaddress)
#include "tst_socketaddress.moc"
