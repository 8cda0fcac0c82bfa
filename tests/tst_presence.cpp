// Who is on the network, against the real Avahi daemon: two machines of the test's own, network
// namespaces joined by a veth pair (A at 10.213.0.1, B at 10.213.0.2), each with a system bus
// and an avahi-daemon of its own (avahihost.h). The presence unit runs in this process on
// either machine's bus, and so does the window with the offers of its host box; the built program runs in either machine, offscreen, and tells on its
// standard error, with its categories switched on, what it found and which lines its
// transcript shows. The machine's own bus and daemon are never used: this process hides the
// machine's Avahi runtime folder from itself, so that its own lookups of .local names never
// reach the machine's daemon either. Needs root, ip, dbus-daemon and avahi-daemon; skips
// elsewhere.

#include "avahihost.h"
#include "namespacepair.h"
#include "ownnamespaces.h"
#include "hostlookup.h"
#include "postonce.h"
#include "presence.h"
#include "runtool.h"
#include "sessionbus.h"
#include "uDirlako.h"
#include "windowprobe.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <sched.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int Bound = 30000;
constexpr quint16 Port = 6711;
const QString AddressA = QString::fromLatin1(NamespacePair::ServerAddress);
const QString AddressB = QString::fromLatin1(NamespacePair::ClientAddress);
// What a child in namespaces of its own (ownnamespaces.h) is told of the machines.
constexpr char BusAVariable[] = "DIRLAKO_TEST_BUS_A";
constexpr char BusBVariable[] = "DIRLAKO_TEST_BUS_B";

// What the presence unit said in this process, with its category on.
QList<QByteArray> gSaid;

void Recorder(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (context.category && QByteArray(context.category) == "dirlako.presence")
        gSaid.append(message.toUtf8());
}

bool Said(const QByteArray& start)
{
    return std::any_of(gSaid.begin(), gSaid.end(), [&](const QByteArray& line) { return line.startsWith(start); });
}

// The presence unit on one machine's bus, with what it told.
struct Copy {
    Copy(const QByteArray& busAddress, const QByteArray& name, const QByteArray& user)
        : connection(QStringLiteral("copy %1").arg(++count))
    {
        presence = std::make_unique<Presence>(
            QDBusConnection::connectToBus(QString::fromLatin1(busAddress), connection), name, user, Port);
        found = std::make_unique<QSignalSpy>(presence.get(), &Presence::Found);
        gone = std::make_unique<QSignalSpy>(presence.get(), &Presence::Gone);
        announced = std::make_unique<QSignalSpy>(presence.get(), &Presence::Announced);
    }
    ~Copy()
    {
        presence.reset();
        QDBusConnection::disconnectFromBus(connection);
    }
    // The rows of Found whose shown name is shown.
    QList<QVariantList> FoundAs(const QString& shown) const
    {
        QList<QVariantList> rows;
        for (const QVariantList& row : *found)
            if (row.value(1).toString() == shown)
                rows.append(row);
        return rows;
    }
    bool IsGone(const QString& key) const
    {
        return std::any_of(gone->begin(), gone->end(), [&](const QVariantList& row) { return row.value(0) == key; });
    }

    static inline int count = 0;
    QString connection;
    std::unique_ptr<Presence> presence;
    std::unique_ptr<QSignalSpy> found, gone, announced;
};

// Services published on a machine's bus as any program may publish them: one entry group.
class Publisher {
public:
    explicit Publisher(const QByteArray& busAddress)
        : FConnection(QStringLiteral("publisher %1").arg(++Copy::count)),
          FBus(QDBusConnection::connectToBus(QString::fromLatin1(busAddress), FConnection))
    {
        const QDBusMessage reply = FBus.call(Method("/", "org.freedesktop.Avahi.Server", "EntryGroupNew"));
        FGroup = reply.arguments().value(0).value<QDBusObjectPath>().path();
    }
    ~Publisher() { QDBusConnection::disconnectFromBus(FConnection); }

    // An error's text, or empty.
    QString Add(const QString& name, const QList<QByteArray>& txt, quint16 port = Port, const QString& host = {})
    {
        QDBusArgument records;
        records.beginArray(QMetaType::fromType<QByteArray>());
        for (const QByteArray& record : txt)
            records << record;
        records.endArray();
        QDBusMessage add = Method(FGroup, "org.freedesktop.Avahi.EntryGroup", "AddService");
        add << -1 << -1 << 0u << name << QStringLiteral("_dirlako._tcp") << QString() << host
            << QVariant::fromValue(port) << QVariant::fromValue(records);
        const QDBusMessage reply = FBus.call(add);
        return reply.type() == QDBusMessage::ErrorMessage ? reply.errorName() + ": " + reply.errorMessage() : QString();
    }
    QString Commit()
    {
        const QDBusMessage reply = FBus.call(Method(FGroup, "org.freedesktop.Avahi.EntryGroup", "Commit"));
        return reply.type() == QDBusMessage::ErrorMessage ? reply.errorMessage() : QString();
    }

private:
    static QDBusMessage Method(const QString& path, const char* interface, const char* name)
    {
        return QDBusMessage::createMethodCall("org.freedesktop.Avahi", path, QLatin1String(interface),
                                              QLatin1String(name));
    }

    QString FConnection;
    QDBusConnection FBus;
    QString FGroup;
};

// A daemon of the test's own, on a bus of the test's own, for what the real one does only now
// and then under load: a resolver that answers before the reply that names it is handed over
// (the real daemon starts a resolver as soon as it is prepared). It reports one service,
// "temprano", which resolves to 10.213.0.7.
class HastyDaemon : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        if (member == QLatin1String("GetState")) {
            connection.send(message.createReply(QVariant(2)));
        } else if (member == QLatin1String("ServiceBrowserPrepare")) {
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(QStringLiteral("/Browser")))));
        } else if (message.path() == QLatin1String("/Browser") && member == QLatin1String("Start")) {
            connection.send(message.createReply());
            QDBusMessage item = QDBusMessage::createSignal(QStringLiteral("/Browser"),
                                                           QStringLiteral("org.freedesktop.Avahi.ServiceBrowser"),
                                                           QStringLiteral("ItemNew"));
            item << 2 << 0 << QStringLiteral("temprano") << QStringLiteral("_dirlako._tcp") << QStringLiteral("local") << 4u;
            connection.send(item);
        } else if (member == QLatin1String("ServiceResolverPrepare")) {
            const QString path = QStringLiteral("/Resolver%1").arg(++FResolvers);
            QDBusArgument txt;
            txt.beginArray(QMetaType::fromType<QByteArray>());
            txt << QByteArray("user=tito");
            txt.endArray();
            QDBusMessage found = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.Avahi.ServiceResolver"),
                                                            QStringLiteral("Found"));
            found << 2 << 0 << QStringLiteral("temprano") << QStringLiteral("_dirlako._tcp") << QStringLiteral("local")
                  << QStringLiteral("temprano.local") << 0 << QStringLiteral("10.213.0.7") << QVariant::fromValue(Port)
                  << QVariant::fromValue(txt) << 0u;
            connection.send(found);
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
        } else {
            // The resolvers' Start and Free.
            connection.send(message.createReply());
        }
        return true;
    }

private:
    int FResolvers = 0;
};

} // namespace

class tst_presence : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void nameOfTheCopy_data();
    void nameOfTheCopy();
    void textFromTheNetwork_data();
    void textFromTheNetwork();

    void findsTheOther_data();
    void findsTheOther();
    void windowOffersTheCopies_data();
    void windowOffersTheCopies();
    void followsTheDaemon();
    void followsTheHostName_data();
    void followsTheHostName();
    void strangersServices_data();
    void strangersServices();
    void resolvesAgain();
    void resolverAnswersFirst();
    void followsAtMostAHundred();

    void programsFindEachOther_data();
    void programsFindEachOther();
    void programWithoutDaemonOrBus_data();
    void programWithoutDaemonOrBus();
    void programGetsALateDaemon();
    void programWithItsPortTaken();

private:
    // The machines are there, or the test is skipped.
    void NeedMachines();
    // Starts the built program in machine m with the environment given on top, its standard
    // error into *said.
    void StartProgram(QProcess& program, AvahiHost& m, const QByteArray& hostName, QByteArray* said,
                      const QProcessEnvironment& environment);
    // SIGTERM, and it ends with exit code 0.
    void EndProgram(QProcess& program);

    QString FProblem;
    QString FProgram;
    QByteArray FBusA, FBusB;
    std::unique_ptr<QTemporaryDir> FFolder;
    std::unique_ptr<NamespacePair> FPair;
    std::unique_ptr<AvahiHost> FA, FB;
};

void tst_presence::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("dirlako.presence.debug=true"));
    qInstallMessageHandler(Recorder);
    FProgram = qEnvironmentVariable("DIRLAKO_BUILD_DIR") + QStringLiteral("/dirlako");
    if (InOwnNamespaces()) {
        // The child of windowOffersTheCopies: the parent's machines, through their buses.
        FBusA = qgetenv(BusAVariable);
        FBusB = qgetenv(BusBVariable);
        return;
    }
    if (::geteuid() != 0) {
        FProblem = QStringLiteral("needs root to make network namespaces");
        return;
    }
    FProblem = AvahiHost::Missing();
    if (!FProblem.isEmpty())
        return;
    FPair = std::make_unique<NamespacePair>();
    QByteArray why;
    if (!FPair->Make(&why)) {
        if (!FPair->Made()) {
            FProblem = QStringLiteral("ip netns does not work here: ") + QString::fromUtf8(why);
            return;
        }
        QFAIL(why.constData());
    }
    FFolder = std::make_unique<QTemporaryDir>();
    QVERIFY(FFolder->isValid());
    QDir().mkpath(FFolder->filePath("a"));
    QDir().mkpath(FFolder->filePath("b"));
    FA = std::make_unique<AvahiHost>(FPair->Ip(), FPair->Server(), FFolder->filePath("a"), "pca");
    FB = std::make_unique<AvahiHost>(FPair->Ip(), FPair->Client(), FFolder->filePath("b"), "pcb");
    for (AvahiHost* m : {FA.get(), FB.get()}) {
        QVERIFY2(m->StartBus(), "dbus-daemon did not start");
        QVERIFY2(m->StartDaemon(), m->Log().constData());
    }
    FBusA = FA->BusAddress();
    FBusB = FB->BusAddress();
    qputenv(BusAVariable, FBusA);
    qputenv(BusBVariable, FBusB);
}

void tst_presence::init()
{
    gSaid.clear();
    // A test that stopped a daemon leaves it stopped when it fails.
    for (AvahiHost* m : {FA.get(), FB.get()})
        if (m && !m->DaemonRunning())
            QVERIFY2(m->StartDaemon(), m->Log().constData());
}

void tst_presence::cleanup()
{
    // What the presence unit said, to tell why.
    if (QTest::currentTestFailed())
        for (const QByteArray& line : std::as_const(gSaid))
            std::fprintf(stderr, "presence: %s\n", line.constData());
}

void tst_presence::cleanupTestCase()
{
    FA.reset();
    FB.reset();
    FPair.reset();
}

void tst_presence::NeedMachines()
{
    if (!FProblem.isEmpty())
        QSKIP(qPrintable(FProblem));
}

void tst_presence::nameOfTheCopy_data()
{
    QTest::addColumn<QByteArray>("login");
    QTest::addColumn<QByteArray>("machine");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("short") << QByteArray("ana") << QByteArray("pcb") << QByteArray("ana en pcb");
    QTest::newRow("the machine's first label") << QByteArray("ana") << QByteArray("pcb.oficina.example")
                                               << QByteArray("ana en pcb");
    const QByteArray longHost(70, 'h');
    QTest::newRow("cut at 63 bytes") << QByteArray("ana") << longHost << QByteArray("ana en " + longHost.left(56));
    // "ñ" is two bytes: the one that would end at byte 64 goes whole.
    const QByteArray spanish = QByteArray("x") + QByteArray("ñ").repeated(40);
    QTest::newRow("at a character boundary") << QByteArray("ana") << spanish
                                             << QByteArray("ana en x" + QByteArray("ñ").repeated(27));
}

void tst_presence::nameOfTheCopy()
{
    QFETCH(QByteArray, login);
    QFETCH(QByteArray, machine);
    QFETCH(QByteArray, name);
    const QByteArray made = PresenceName(login, machine);
    QCOMPARE(made, name);
    QVERIFY(made.size() <= Presence::NameBytes);
}

void tst_presence::textFromTheNetwork_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    const QString replacement(QChar::ReplacementCharacter);
    QTest::newRow("plain") << QByteArray("ana en pcb") << QStringLiteral("ana en pcb");
    QTest::newRow("markup stays text") << QByteArray("<b>ana</b> &amp;") << QStringLiteral("<b>ana</b> &amp;");
    QTest::newRow("line breaks and tabs") << QByteArray("ana\nen\tpcb\r") << "ana" + replacement + "en" + replacement + "pcb" + replacement;
    QTest::newRow("C1 control and DEL") << QByteArray("a\xc2\x85" "b\x7f") << "a" + replacement + "b" + replacement;
    QTest::newRow("direction override") << QByteArray("ana\xe2\x80\xae" "bcp") << "ana" + replacement + "bcp";
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfe" "ana") << replacement + replacement + "ana";
    QTest::newRow("noncharacter") << QByteArray("a\xef\xb7\x90") << "a" + replacement;
    QTest::newRow("cut at 64 characters") << QByteArray(100, 'u') << QString(64, QLatin1Char('u'));
    // Characters, not bytes or UTF-16 units: 64 of them, the emoji each a surrogate pair.
    QTest::newRow("cut at 64 characters of 4 bytes")
        << QByteArray("\xf0\x9f\x98\x80").repeated(70) << QString::fromUtf8(QByteArray("\xf0\x9f\x98\x80").repeated(64));
}

void tst_presence::textFromTheNetwork()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE(PresenceText(bytes), shown);
}

void tst_presence::findsTheOther_data()
{
    QTest::addColumn<QByteArray>("nameA");
    QTest::addColumn<QByteArray>("nameB");
    QTest::newRow("two names") << QByteArray("ana en pca") << QByteArray("beto en pcb");
    // Two copies of one user on machines of one name: the daemons give one of them another.
    QTest::newRow("one name") << QByteArray("dora en pc") << QByteArray("dora en pc");
}

void tst_presence::findsTheOther()
{
    QFETCH(QByteArray, nameA);
    QFETCH(QByteArray, nameB);
    NeedMachines();
    Copy a(FBusA, nameA, "ana");
    auto b = std::make_unique<Copy>(FBusB, nameB, "beto");
    a.presence->Announce();
    b->presence->Announce();
    // Each finds the other under the name that the other holds.
    QTRY_VERIFY_WITH_TIMEOUT(!a.presence->Name().isEmpty() && !b->presence->Name().isEmpty() &&
                                 !a.FoundAs(b->presence->Name()).isEmpty() && !b->FoundAs(a.presence->Name()).isEmpty(),
                             Bound);
    const QString named = b->presence->Name();
    QVERIFY2(a.presence->Name() != named, qPrintable(named));
    QVERIFY(a.presence->Name() == QString::fromUtf8(nameA) || named == QString::fromUtf8(nameB));
    const QVariantList row = a.FoundAs(named).value(0);
    QCOMPARE(row.value(4).toString(), QStringLiteral("beto"));
    QCOMPARE(row.value(3).toString(), QStringLiteral("pcb.local"));
    QCOMPARE(row.value(2).toString(), AddressB);
    // Each lists the other once, and never itself.
    QCOMPARE(a.FoundAs(named).size(), 1);
    QCOMPARE(a.FoundAs(a.presence->Name()).size(), 0);
    QCOMPARE(b->FoundAs(a.presence->Name()).size(), 1);
    QCOMPARE(b->FoundAs(named).size(), 0);

    // Gone with its copy.
    const QString key = row.value(0).toString();
    b.reset();
    QTRY_VERIFY_WITH_TIMEOUT(a.IsGone(key), Bound);
}

void tst_presence::windowOffersTheCopies_data()
{
    QTest::addColumn<QByteArray>("hosts");
    QTest::addColumn<QString>("fill");
    QTest::newRow("the name reaches the address") << QByteArray("10.213.0.2 pcb.local\n") << QStringLiteral("pcb.local");
    QTest::newRow("the name leads elsewhere") << QByteArray("10.213.0.9 pcb.local\n") << AddressB;
    QTest::newRow("the name is unknown") << QByteArray() << AddressB;
}

void tst_presence::windowOffersTheCopies()
{
    QFETCH(QString, fill);
    // The system's own lookup from the hosts file of a child in namespaces of its own, where
    // the window listens on a port 6711 of its own too.
    if (!InOwnNamespaces()) {
        NeedMachines();
        QFETCH(QByteArray, hosts);
        RunInOwnNamespaces("127.0.0.1 localhost\n" + hosts);
        return;
    }
    // The window's system bus is machine A's.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", FBusA);
    TDirlako window;
    HostOffers& offers = *WindowProbe(window).Offers();
    // The network rows that show shown. Those of copies that earlier tests ended may still be
    // there, for the second that a goodbye leaves them in the daemon's cache.
    const auto offered = [&offers](const QString& shown) {
        QList<QModelIndex> rows;
        for (int row = 0; row < offers.rowCount(); ++row)
            if (offers.index(row).data(HostOffers::NetworkRole).toBool() &&
                offers.index(row).data(Qt::DisplayRole).toString() == shown)
                rows.append(offers.index(row));
        return rows;
    };
    auto b = std::make_unique<Copy>(FBusB, "fede en pcb", "fede");
    b->presence->Announce();
    QTRY_COMPARE_WITH_TIMEOUT(offered(QStringLiteral("fede en pcb")).size(), 1, Bound);
    const QModelIndex row = offered(QStringLiteral("fede en pcb")).value(0);
    QCOMPARE(row.data(HostOffers::FillRole).toString(), fill);
    QCOMPARE(row.data(HostOffers::HostNameRole).toString(), QStringLiteral("pcb.local"));
    // The window's own copy, announced on machine A, is not offered.
    const QString own = QString::fromUtf8(PresenceName(TDirlako::CurrentUserName(), QSysInfo::machineHostName().toUtf8()));
    QCOMPARE(offered(own).size(), 0);
    // Gone from the offers when the copy goes.
    b.reset();
    QTRY_COMPARE_WITH_TIMEOUT(offered(QStringLiteral("fede en pcb")).size(), 0, Bound);
}

void tst_presence::followsTheDaemon()
{
    NeedMachines();
    Copy b(FBusB, "hugo en pcb", "hugo");
    b.presence->Announce();
    QTRY_VERIFY_WITH_TIMEOUT(!b.presence->Name().isEmpty(), Bound);

    // Started while machine A has no daemon: quiet until it comes.
    FA->StopDaemon();
    Copy a(FBusA, "gala en pca", "gala");
    a.presence->Announce();
    QTRY_VERIFY_WITH_TIMEOUT(Said("no Avahi daemon:"), Bound);
    QVERIFY(a.found->isEmpty());
    QVERIFY(a.presence->Name().isEmpty());
    QVERIFY(FA->StartDaemon());
    QTRY_COMPARE_WITH_TIMEOUT(a.announced->size(), 1, Bound);
    QTRY_COMPARE_WITH_TIMEOUT(b.FoundAs("gala en pca").size(), 1, Bound);
    QTRY_COMPARE_WITH_TIMEOUT(a.FoundAs("hugo en pcb").size(), 1, Bound);

    // Its daemon starts again: what it found is gone with it, and the entry and the finding
    // come back.
    FA->StopDaemon();
    QTRY_VERIFY_WITH_TIMEOUT(a.IsGone(a.found->value(0).value(0).toString()), Bound);
    QTRY_VERIFY_WITH_TIMEOUT(b.IsGone(b.found->value(0).value(0).toString()), Bound);
    QVERIFY(a.presence->Name().isEmpty());
    QVERIFY(FA->StartDaemon());
    QTRY_COMPARE_WITH_TIMEOUT(a.announced->size(), 2, Bound);
    QCOMPARE(a.presence->Name(), QStringLiteral("gala en pca"));
    QTRY_COMPARE_WITH_TIMEOUT(b.FoundAs("gala en pca").size(), 2, Bound);
    QTRY_COMPARE_WITH_TIMEOUT(a.FoundAs("hugo en pcb").size(), 2, Bound);
}

void tst_presence::followsTheHostName_data()
{
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("hostName");
    QTest::newRow("another name") << QStringLiteral("pcx") << QStringLiteral("pcx.local");
    // Machine B holds the name: A's daemon finds that out as it probes, and takes another.
    QTest::newRow("a name held by another") << QStringLiteral("pcb") << QStringLiteral("pcb-2.local");
}

void tst_presence::followsTheHostName()
{
    QFETCH(QString, asked);
    QFETCH(QString, hostName);
    NeedMachines();
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLatin1(FBusA), QStringLiteral("host name"));
    const auto setHostName = [&bus](const QString& name) {
        QDBusMessage set = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Avahi"), QStringLiteral("/"),
                                                          QStringLiteral("org.freedesktop.Avahi.Server"),
                                                          QStringLiteral("SetHostName"));
        set << name;
        const QDBusMessage reply = bus.call(set);
        return reply.type() == QDBusMessage::ErrorMessage ? reply.errorMessage() : QString();
    };
    const auto restored = qScopeGuard([&] {
        setHostName(QStringLiteral("pca"));
        QDBusConnection::disconnectFromBus(QStringLiteral("host name"));
    });
    Copy a(FBusA, "nico en pca", "nico");
    Copy b(FBusB, "olga en pcb", "olga");
    a.presence->Announce();
    const auto foundAt = [&b](const QString& host) {
        const QList<QVariantList> rows = b.FoundAs(QStringLiteral("nico en pca"));
        return std::any_of(rows.begin(), rows.end(), [&](const QVariantList& row) { return row.value(3) == host; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(foundAt(QStringLiteral("pca.local")), Bound);
    // The daemon takes the new name; the entry is made again under it, and found there.
    QCOMPARE(setHostName(asked), QString());
    QTRY_VERIFY_WITH_TIMEOUT(foundAt(hostName), Bound);
    QCOMPARE(a.presence->Name(), QStringLiteral("nico en pca"));
    const QList<QVariantList> rows = b.FoundAs(QStringLiteral("nico en pca"));
    QCOMPARE(rows.last().value(2).toString(), AddressA);
    // The entry under the old name went.
    QTRY_VERIFY_WITH_TIMEOUT(b.IsGone(rows.first().value(0).toString()), Bound);
}

void tst_presence::strangersServices_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<QByteArray>>("txt");
    QTest::addColumn<quint16>("port");
    QTest::addColumn<QString>("host"); // empty: the publishing machine
    QTest::addColumn<bool>("offered");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("user");
    const QString replacement(QChar::ReplacementCharacter);
    QTest::newRow("user cut") << QStringLiteral("largo") << QList<QByteArray>{"user=" + QByteArray(200, 'u')} << Port
                              << QString() << true << QStringLiteral("largo") << QString(64, QLatin1Char('u'));
    QTest::newRow("line break in the name")
        << QStringLiteral("ana\nen pcb") << QList<QByteArray>{"user=ana"} << Port << QString() << true
        << "ana" + replacement + "en pcb" << QStringLiteral("ana");
    QTest::newRow("user not UTF-8") << QStringLiteral("raro") << QList<QByteArray>{"user=\xff" "ana"} << Port
                                    << QString() << true << QStringLiteral("raro") << replacement + "ana";
    QTest::newRow("no user") << QStringLiteral("nadie") << QList<QByteArray>{"otro=1"} << Port << QString() << true
                             << QStringLiteral("nadie") << QString();
    QTest::newRow("another port") << QStringLiteral("otro puerto") << QList<QByteArray>{"user=ana"} << quint16(6712)
                                  << QString() << false << QString() << QString();
    QTest::newRow("a host that does not resolve") << QStringLiteral("sin casa") << QList<QByteArray>{"user=ana"}
                                                  << Port << QStringLiteral("nowhere.local") << false << QString()
                                                  << QString();
}

void tst_presence::strangersServices()
{
    QFETCH(QString, name);
    QFETCH(QList<QByteArray>, txt);
    QFETCH(quint16, port);
    QFETCH(QString, host);
    QFETCH(bool, offered);
    QFETCH(QString, shown);
    QFETCH(QString, user);
    NeedMachines();
    Copy a(FBusA, "ines en pca", "ines");
    Publisher stranger(FBusB);
    QCOMPARE(stranger.Add(name, txt, port, host), QString());
    QCOMPARE(stranger.Commit(), QString());
    if (offered) {
        QTRY_COMPARE_WITH_TIMEOUT(a.FoundAs(shown).size(), 1, Bound);
        QCOMPARE(a.FoundAs(shown).value(0).value(4).toString(), user);
        return;
    }
    // Its resolution ends, without an offer.
    QTRY_VERIFY_WITH_TIMEOUT(Said("not offered: " + name.toUtf8()) || Said("not resolved: " + name.toUtf8()), Bound);
    QCOMPARE(a.FoundAs(name).size(), 0);
}

void tst_presence::resolvesAgain()
{
    NeedMachines();
    // The daemon's bus turns down every resolver asked for, until it is told otherwise.
    QVERIFY(FA->Refuse(R"(send_interface="org.freedesktop.Avahi.Server2" send_member="ServiceResolverPrepare")"));
    const auto allowed = qScopeGuard([this] { FA->Refuse({}); });
    Copy a(FBusA, "kike en pca", "kike");
    Publisher stranger(FBusB);
    QCOMPARE(stranger.Add(QStringLiteral("tarde"), {"user=lola"}), QString());
    QCOMPARE(stranger.Commit(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(Said("no resolver:"), Bound);
    // Nothing more comes from the network for it: it is resolved all the same, once the
    // daemon takes the call.
    QVERIFY(FA->Refuse({}));
    QTRY_COMPARE_WITH_TIMEOUT(a.FoundAs(QStringLiteral("tarde")).size(), 1, Bound);
    QCOMPARE(a.FoundAs(QStringLiteral("tarde")).value(0).value(4).toString(), QStringLiteral("lola"));
}

void tst_presence::resolverAnswersFirst()
{
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        QSKIP("dbus-daemon is not installed (Debian package dbus)");
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    SessionBus bus(folder.path(), {}, QProcessEnvironment::systemEnvironment());
    QVERIFY(bus.Started());
    const QString daemonConnection = QStringLiteral("hasty daemon");
    const auto disconnected = qScopeGuard([&] { QDBusConnection::disconnectFromBus(daemonConnection); });
    QDBusConnection daemonBus = QDBusConnection::connectToBus(QString::fromLatin1(bus.Address()), daemonConnection);
    HastyDaemon daemon;
    QVERIFY(daemonBus.registerVirtualObject(QStringLiteral("/"), &daemon, QDBusConnection::SubPath));
    QVERIFY(daemonBus.registerService(QStringLiteral("org.freedesktop.Avahi")));
    Copy a(bus.Address(), "rita en pca", "rita");
    QTRY_COMPARE_WITH_TIMEOUT(a.FoundAs(QStringLiteral("temprano")).size(), 1, Bound);
    const QVariantList row = a.FoundAs(QStringLiteral("temprano")).value(0);
    QCOMPARE(row.value(2).toString(), QStringLiteral("10.213.0.7"));
    QCOMPARE(row.value(4).toString(), QStringLiteral("tito"));
    daemonBus.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
}

void tst_presence::followsAtMostAHundred()
{
    NeedMachines();
    constexpr int Published = Presence::MostPeers + 5;
    constexpr int GroupSize = 25;
    // A daemon of its own for the count: none of the services that earlier tests took away is
    // in its cache still, for the second that a goodbye leaves it there.
    FA->StopDaemon();
    QVERIFY2(FA->StartDaemon(), FA->Log().constData());
    Copy a(FBusA, "juan en pca", "juan");
    // A daemon takes a few dozen services in one group at most.
    std::vector<std::unique_ptr<Publisher>> crowd;
    for (int i = 0; i < Published; ++i) {
        if (i % GroupSize == 0)
            crowd.push_back(std::make_unique<Publisher>(FBusB));
        QCOMPARE(crowd.back()->Add(QStringLiteral("copia %1").arg(i, 3, 10, QLatin1Char('0')), {"user=x"}), QString());
    }
    for (const auto& group : crowd)
        QCOMPARE(group->Commit(), QString());
    // A hundred are found; the five that came last wait.
    QSet<QString> waiting;
    const QRegularExpression pattern(QStringLiteral("services: waiting with (.*)$"));
    const auto countWaiting = [&] {
        for (const QByteArray& line : std::as_const(gSaid))
            if (const auto match = pattern.match(QString::fromUtf8(line)); match.hasMatch())
                waiting.insert(match.captured(1));
        return int(waiting.size());
    };
    QTRY_VERIFY_WITH_TIMEOUT(a.found->size() == Presence::MostPeers && countWaiting() == Published - Presence::MostPeers,
                             Bound);
    for (const QVariantList& row : *a.found)
        QVERIFY2(!waiting.contains(row.value(1).toString()), qPrintable(row.value(1).toString()));

    // The group with the fewest of those that wait goes (at most one of them, as five groups
    // share the five): their places go to the others that wait.
    std::vector<int> waitingIn(crowd.size());
    for (const QString& name : std::as_const(waiting))
        ++waitingIn[name.mid(6).toInt() / GroupSize];
    const auto leaving = std::min_element(waitingIn.begin(), waitingIn.end()) - waitingIn.begin();
    const int waitedInLeaving = waitingIn[leaving];
    crowd.erase(crowd.begin() + leaving);
    QTRY_COMPARE_WITH_TIMEOUT(a.gone->size(), GroupSize - waitedInLeaving, Bound);
    QTRY_COMPARE_WITH_TIMEOUT(a.found->size(), Published - waitedInLeaving, Bound);
}

void tst_presence::StartProgram(QProcess& program, AvahiHost& m, const QByteArray& hostName, QByteArray* said,
                                const QProcessEnvironment& environment)
{
    if (!QFileInfo(FProgram).isExecutable())
        QSKIP("the built program is not there (DIRLAKO_BUILD_DIR/dirlako)");
    QProcessEnvironment all = m.Environment();
    all.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    all.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    // The toolkit's runtime files in a folder of the program's own, as a session has one.
    const QString runtime = FFolder->filePath(QStringLiteral("runtime-") + QString::fromLatin1(hostName));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    all.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    all.insert(environment);
    program.setProcessEnvironment(all);
    connect(&program, &QProcess::readyReadStandardError, this, [&program, said] { *said += program.readAllStandardError(); });
    program.start(FPair->Ip(), m.Run({FProgram}, hostName));
    QVERIFY(program.waitForStarted(Bound));
}

void tst_presence::EndProgram(QProcess& program)
{
    QCOMPARE(::kill(pid_t(program.processId()), SIGTERM), 0);
    QVERIFY(program.waitForFinished(Bound));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

void tst_presence::programsFindEachOther_data()
{
    QTest::addColumn<QByteArray>("hostA");
    QTest::addColumn<QByteArray>("hostB");
    QTest::newRow("two machine names") << QByteArray("pca") << QByteArray("pcb");
    QTest::newRow("one machine name") << QByteArray("pc") << QByteArray("pc");
}

void tst_presence::programsFindEachOther()
{
    QFETCH(QByteArray, hostA);
    QFETCH(QByteArray, hostB);
    NeedMachines();
    const QProcessEnvironment logging = [] {
        QProcessEnvironment e;
        e.insert(QStringLiteral("QT_LOGGING_RULES"),
                 QStringLiteral("dirlako.presence.debug=true\ndirlako.transcript.debug=true"));
        return e;
    }();
    QProcess a, b;
    QByteArray saidA, saidB;
    StartProgram(a, *FA, hostA, &saidA, logging);
    StartProgram(b, *FB, hostB, &saidB, logging);
    if (QTest::currentTestFailed())
        return;
    const auto ended = qScopeGuard([&] {
        for (QProcess* p : {&a, &b})
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(Bound);
            }
    });

    // Each is announced, under a name of its own.
    const QRegularExpression announced(QStringLiteral("dirlako.presence: announced as \"([^\"]*)\"\n"));
    QTRY_VERIFY2_WITH_TIMEOUT(announced.match(QString::fromUtf8(saidA)).hasMatch(), saidA.constData(), Bound);
    QTRY_VERIFY2_WITH_TIMEOUT(announced.match(QString::fromUtf8(saidB)).hasMatch(), saidB.constData(), Bound);
    const QByteArray login = TDirlako::CurrentUserName();
    const QString nameA = announced.match(QString::fromUtf8(saidA)).captured(1);
    const QString nameB = announced.match(QString::fromUtf8(saidB)).captured(1);
    QVERIFY2(nameA != nameB, qPrintable(nameA));
    for (const QString& name : {nameA, nameB})
        QVERIFY2(name.startsWith(QString::fromUtf8(login + " en " + (name == nameA ? hostA : hostB))), qPrintable(name));

    // A lists B, with its user, and never itself.
    const QByteArray foundB = "dirlako.presence: found: " + nameB.toUtf8() + " user " + login + " host pcb.local fill ";
    QTRY_VERIFY2_WITH_TIMEOUT(saidA.contains(foundB), saidA.constData(), Bound);
    QVERIFY2(!saidA.contains("found: " + nameA.toUtf8() + " user"), saidA.constData());
    const qsizetype at = saidA.indexOf(foundB) + foundB.size();
    const QByteArray fill = saidA.mid(at, saidA.indexOf('\n', at) - at);

    // A line sent from A to what A offers for B is shown in B's window. A name that A's lookup
    // resolves is looked up as A looks it up, in A's machine.
    QByteArray address = fill;
    if (DottedAddress(fill) == INADDR_NONE) {
        const ToolRun lookup = RunTool(FPair->Ip(), FA->Run({"getent", "ahostsv4", QString::fromUtf8(fill)}));
        address = lookup.Out.left(lookup.Out.indexOf(' '));
    }
    QCOMPARE(address, NamespacePair::ClientAddress);
    {
        ThreadInNamespace inA(FPair->Server());
        QVERIFY(inA.Entered());
        const PostOutcome posted = PostOnce(address, "ana", "hola desde pca");
        QVERIFY2(posted.Delivered, posted.Error.constData());
    }
    QTRY_VERIFY2_WITH_TIMEOUT(saidB.contains("dirlako.transcript: ana > hola desde pca\n"), saidB.constData(), Bound);

    // B ends: A drops it.
    EndProgram(b);
    QTRY_VERIFY2_WITH_TIMEOUT(saidA.contains("dirlako.presence: gone: " + nameB.toUtf8() + '\n'), saidA.constData(), Bound);
    EndProgram(a);
}

void tst_presence::programWithoutDaemonOrBus_data()
{
    QTest::addColumn<bool>("withBus");
    QTest::newRow("no daemon") << true;
    QTest::newRow("no bus") << false;
}

void tst_presence::programWithoutDaemonOrBus()
{
    QFETCH(bool, withBus);
    NeedMachines();
    FA->StopDaemon();
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("dirlako.transcript.debug=true"));
    if (!withBus)
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), "unix:path=" + FFolder->filePath("no-bus"));
    QProcess a;
    QByteArray said;
    StartProgram(a, *FA, "pca", &said, environment);
    if (QTest::currentTestFailed())
        return;
    const auto ended = qScopeGuard([&] {
        if (a.state() != QProcess::NotRunning) {
            a.kill();
            a.waitForFinished(Bound);
        }
    });
    ThreadInNamespace inB(FPair->Client());
    QVERIFY(inB.Entered());
    // The program listens once its window is built; until then the connection is refused.
    PostOutcome posted;
    const auto post = [&posted] {
        if (!posted.Delivered)
            posted = PostOnce(NamespacePair::ServerAddress, "beto", "hola");
        return posted.Delivered;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(post(), posted.Error.constData(), Bound);
    posted = PostOnce(NamespacePair::ServerAddress, "beto", "sigues ahi?");
    QVERIFY2(posted.Delivered, posted.Error.constData());
    inB.Leave();
    // The listener replies before the window shows the line, so two posts in a row may be
    // shown in either order; each once, and nothing else.
    QTRY_VERIFY_WITH_TIMEOUT(said.contains("dirlako.transcript: beto > hola\n") &&
                                 said.contains("dirlako.transcript: beto > sigues ahi?\n"),
                             Bound);
    EndProgram(a);
    said += a.readAllStandardError();
    QList<QByteArray> lines = said.split('\n');
    std::sort(lines.begin(), lines.end());
    QCOMPARE(lines, (QList<QByteArray>{"", "dirlako.transcript: beto > hola", "dirlako.transcript: beto > sigues ahi?"}));
}

void tst_presence::programGetsALateDaemon()
{
    NeedMachines();
    FA->StopDaemon();
    QProcess a;
    QByteArray said;
    StartProgram(a, *FA, "pca", &said, {});
    if (QTest::currentTestFailed())
        return;
    const auto ended = qScopeGuard([&] {
        if (a.state() != QProcess::NotRunning) {
            a.kill();
            a.waitForFinished(Bound);
        }
    });
    Copy b(FBusB, "beto en pcb", "beto");
    // The program runs before its machine's daemon does.
    ThreadInNamespace inB(FPair->Client());
    QVERIFY(inB.Entered());
    // The program listens once its window is built; until then the connection is refused.
    PostOutcome posted;
    const auto post = [&posted] {
        if (!posted.Delivered)
            posted = PostOnce(NamespacePair::ServerAddress, "beto", "hola");
        return posted.Delivered;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(post(), posted.Error.constData(), Bound);
    inB.Leave();
    QVERIFY(FA->StartDaemon());
    const QString name = QString::fromUtf8(TDirlako::CurrentUserName()) + QStringLiteral(" en pca");
    QTRY_COMPARE_WITH_TIMEOUT(b.FoundAs(name).size(), 1, Bound);
    QCOMPARE(b.FoundAs(name).value(0).value(2).toString(), AddressA);
    EndProgram(a);
    QTRY_VERIFY_WITH_TIMEOUT(b.IsGone(b.FoundAs(name).value(0).value(0).toString()), Bound);
}

void tst_presence::programWithItsPortTaken()
{
    NeedMachines();
    // Another program of machine A listens on the port.
    int holder = -1;
    {
        ThreadInNamespace inA(FPair->Server());
        QVERIFY(inA.Entered());
        holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(Port);
        QVERIFY(holder >= 0 && ::bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                ::listen(holder, 1) == 0);
    }
    const auto released = qScopeGuard([holder] { ::close(holder); });
    QProcessEnvironment logging;
    logging.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("dirlako.presence.debug=true"));
    QProcess a;
    QByteArray said;
    StartProgram(a, *FA, "pca", &said, logging);
    if (QTest::currentTestFailed())
        return;
    const auto ended = qScopeGuard([&] {
        if (a.state() != QProcess::NotRunning) {
            a.kill();
            a.waitForFinished(Bound);
        }
    });
    Copy b(FBusB, "pepe en pcb", "pepe");
    b.presence->Announce();
    // The program finds the others, as its daemon answers it...
    QTRY_VERIFY2_WITH_TIMEOUT(said.contains("dirlako.presence: found: pepe en pcb user pepe"), said.constData(), Bound);
    // ... and by the time a copy announced after it on its machine is found, it would have been
    // found too: it is not announced, since nothing would reach it.
    Copy mark(FBusA, "marca en pca", "marca");
    mark.presence->Announce();
    QTRY_COMPARE_WITH_TIMEOUT(b.FoundAs(QStringLiteral("marca en pca")).size(), 1, Bound);
    const QString name = QString::fromUtf8(TDirlako::CurrentUserName()) + QStringLiteral(" en pca");
    QCOMPARE(b.FoundAs(name).size(), 0);
    QVERIFY2(!said.contains("announced as"), said.constData());
    EndProgram(a);
}

int main(int argc, char* argv[])
{
    // Before any thread: this process's lookups of .local names never reach the machine's own
    // daemon, whose runtime folder is hidden behind an empty one in a mount namespace of its own.
    if (::geteuid() == 0 && QFileInfo::exists(QStringLiteral("/run/avahi-daemon"))) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, "mode=0755") != 0) {
            std::fprintf(stderr, "cannot hide the machine's Avahi runtime folder\n");
            return 1;
        }
    }
    QApplication app(argc, argv);
    tst_presence test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_presence.moc"
