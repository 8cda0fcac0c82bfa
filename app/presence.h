#pragma once
// Who is on the network: this copy announces itself through multicast DNS service discovery and
// finds the other copies that announce themselves, through the Avahi daemon's interface on the
// system bus (org.freedesktop.Avahi).
//
// The announcement is one service of type _dirlako._tcp with the given instance name, port and
// a TXT record user=<login>, in an entry group of its own. When another copy on the network
// holds the name already, the daemon's alternative name is taken (the group reset, the service
// added anew, committed). The entry goes with this object, and a daemon that starts or starts
// again later (its name appearing on the bus) gets it anew.
//
// The finding browses the service type on every interface and for both address families,
// resolves each service found to its host name, IPv4 address, port and TXT record, and tells
// Found once the system's own lookup has said whether the host name reaches that address, and
// Gone when the daemon reports it gone (or the daemon goes). What the network announces is a
// stranger's text: at most MostPeers services are followed (as many more wait for a place, in
// the order they came, and the rest are ignored), their names and TXT values are cut to
// TextCharacters characters and made plain, and a service that does not resolve is never
// found. One that did not resolve (no answer in the daemon's time, a call the daemon did not
// take) is resolved again a few times, after pauses that grow; a timer runs only while such a
// round is due. This copy never finds itself.
//
// Every call to the daemon is asynchronous and nothing waits, but the entry's removal at the
// end (bounded). With no system bus, no daemon, or a daemon that refuses, nothing happens and
// nothing is said, unless the logging category dirlako.presence is switched on for debug
// messages. A system bus that was not there at the start is never looked for again.

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

class HostLookup;
class QDBusPendingCall;
class QDBusServiceWatcher;
class QSocketNotifier;

class Presence : public QObject {
    Q_OBJECT
public:
    // The most services of other copies that are followed at a time.
    static constexpr int MostPeers = 100;
    // The most characters of a name or a TXT value from the network that are kept.
    static constexpr int TextCharacters = 64;
    // The longest instance name that DNS-SD takes, in bytes.
    static constexpr int NameBytes = 63;

    // Speaks to the daemon over bus (a connection made already; one that is not connected
    // leaves this object idle for good). The name is cut to NameBytes at a character boundary.
    Presence(const QDBusConnection& bus, const QByteArray& name, const QByteArray& user, quint16 port,
             QObject* parent = nullptr);
    // Takes the entry away, waiting a bounded time for the daemon.
    ~Presence() override;

    // From now on the copy is announced (the listener listens).
    void Announce();

    // The name that the network knows this copy by, once the daemon has established it; empty
    // before and whenever the daemon is not there.
    const QString& Name() const { return FEstablished; }

signals:
    // Another copy: key stands for it until Gone; shown is its instance name, user its login
    // name, hostName the host it runs on, and fill what reaches it: the host name when the
    // system's own lookup resolves it to the address that the daemon found, otherwise that
    // address.
    void Found(const QString& key, const QString& shown, const QString& fill, const QString& hostName,
               const QString& user);
    void Gone(const QString& key);
    // The daemon established this copy's entry under name.
    void Announced(const QString& name);

private slots:
    void OnOwnerChanged(const QString& service, const QString& oldOwner, const QString& newOwner);
    void OnServerState(const QDBusMessage& message);
    void OnGroupState(const QDBusMessage& message);
    void OnItemNew(const QDBusMessage& message);
    void OnItemRemove(const QDBusMessage& message);
    void OnBrowserFailure(const QDBusMessage& message);
    void OnResolved(const QDBusMessage& message);
    void OnResolverFailure(const QDBusMessage& message);

private:
    // The entry group's course: none yet, being made, empty, its service being added, committed.
    enum class Entry { None, Creating, Empty, Adding, Committed };

    struct Peer {
        QString name, type, domain; // as the daemon gave them
        QSet<QPair<int, int>> items; // the interfaces and protocols it is seen on
        QString resolver;            // the path of the resolver under way
        bool own = false;            // under this copy's own name
        bool followed = false;       // one of the MostPeers, rather than waiting for a place
        bool resolved = false;
        QSet<int> tried;             // the interfaces it has been resolved over in this round
        int rounds = 0;              // the rounds over all of them that failed
        qint64 again = 0;            // when the next round is due (FClock), or 0
        bool offered = false;        // Found was told
        QString shown, user, host, address;
    };

    // Asks the daemon for its state; the rest follows from its answer.
    void Begin();
    // The daemon went: everything it held for this copy went with it.
    void Lost();
    // What the server's state asks of the entry.
    void FollowServer();
    void Browse();
    void Register();
    void AddService();
    void Rename();
    // Follows the peer if there is room, or lets it wait.
    void Follow(const QString& key);
    // Resolves the peer over IPv4 once it is followed and seen there, on an interface not tried
    // yet, unless it is resolved or being resolved; once every interface has been tried, the
    // next round is due after a pause.
    void ResolveIfDue(const QString& key);
    void Resolve(const QString& key, int interface);
    // The resolver under way for the peer came to nothing: freed, and the peer resolved anew.
    void ResolverFailed(const QString& key, const QString& path);
    // The retry timer set for the earliest round due, or stopped when none is.
    void ArmRetry();
    void OnRetry();
    void Forget(const QString& key);
    // The key of the peer whose resolver sent message, that resolver freed and let go (one
    // answer is all it is asked for: resolving on would keep the daemon asking the network);
    // empty for a message from no resolver of this unit's. The answer of a resolver whose
    // path is not known yet is kept for it while any is being prepared.
    QString TakeResolver(const QDBusMessage& message);
    void NextLookup();
    void LookupDone();

    // Whether a signal comes from the daemon that this object speaks to.
    bool FromDaemon(const QDBusMessage& message) const;
    QDBusMessage Method(const QString& path, const QString& interface, const char* name) const;
    // Calls the daemon; then gets the answer unless the daemon has gone meanwhile.
    void Call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> then);

    QDBusConnection FBus;
    QDBusServiceWatcher* FWatcher = nullptr;
    QString FName;        // the name asked for
    QString FEstablished; // the name held
    QByteArray FUser;
    quint16 FPort;
    int FLoopback; // the loopback interface's index
    bool FAnnounce = false;
    QString FOwner;        // the daemon's unique name on the bus, once known
    int FSession = 0;      // counts the daemons lost: answers of an earlier one are dropped
    int FServerState = 0;
    Entry FEntry = Entry::None;
    bool FResetWanted = false; // the server asked for its entries again while one was added
    QString FGroup;            // the entry group's path
    QString FBrowser;          // the browser's path
    bool FBrowsing = false;    // it is asked for or runs
    QHash<QString, Peer> FPeers;         // by key
    QHash<QString, QString> FResolvers;  // key by the resolver's path
    int FPreparing = 0;                  // resolvers asked for, their paths not known yet
    QHash<QString, QDBusMessage> FEarly; // the answers of such resolvers, by path
    QElapsedTimer FClock;
    QTimer* FRetry = nullptr;            // runs only while a round is due
    int FFollowed = 0;                   // peers followed
    QList<QString> FWaiting;             // the others, the longest waiting first
    // One lookup of a host name at a time, for the peers in the queue.
    QList<QString> FLookups;
    QString FLookupKey;
    std::unique_ptr<HostLookup> FLookup;
    std::unique_ptr<QSocketNotifier> FLookupReady;
};

// A name or TXT value from the network as it is shown: bytes that are not UTF-8 as the
// replacement character, control characters, direction overrides and noncharacters as the
// replacement character too, and at most Presence::TextCharacters characters.
QString PresenceText(const QByteArray& bytes);
