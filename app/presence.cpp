#include "presence.h"

#include "hostlookup.h"
#include "socketaddress.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <arpa/inet.h>
#include <net/if.h>

namespace {

// What happened on the bus and on the network, as debug messages: off unless switched on, for
// example with QT_LOGGING_RULES="dirlako.presence.debug=true". Nothing else is ever written.
Q_LOGGING_CATEGORY(lcPresence, "dirlako.presence", QtWarningMsg)

const QString Service = QStringLiteral("org.freedesktop.Avahi");
const QString ServerPath = QStringLiteral("/");
const QString ServerInterface = QStringLiteral("org.freedesktop.Avahi.Server");
// Avahi 0.8's server, whose browsers and resolvers start only when told: a subscription made
// after ServiceBrowserNew would miss the first services found.
const QString Server2Interface = QStringLiteral("org.freedesktop.Avahi.Server2");
const QString GroupInterface = QStringLiteral("org.freedesktop.Avahi.EntryGroup");
const QString BrowserInterface = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");
const QString ResolverInterface = QStringLiteral("org.freedesktop.Avahi.ServiceResolver");
const QString ServiceType = QStringLiteral("_dirlako._tcp");

// Avahi's numbers.
constexpr int AnyInterface = -1;
constexpr int AnyProtocol = -1;
constexpr int ProtocolInet = 0;
constexpr int ServerRunning = 2;
constexpr int ServerCollision = 3;
constexpr int ServerRegistering = 1;
constexpr int GroupEstablished = 2;
constexpr int GroupCollision = 3;
constexpr int GroupFailure = 4;

// How often the interfaces a service is seen on are tried in turn before it is given up, and
// the pause before the second round, doubled before each round after it.
constexpr int ResolveRounds = 5;
constexpr qint64 RoundPause = 1000;
// The daemon answers at once; one slower than this is taken to be gone.
constexpr int ReplyBound = 5000;
// What the end waits at most for the entry to go; the daemon takes it away anyway once this
// program's connection closes.
constexpr int EndBound = 1000;

bool IsControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           QChar::isNonCharacter(c);
}

QString KeyOf(const QString& name, const QString& type, const QString& domain)
{
    return name + QLatin1Char('.') + type + QLatin1Char('.') + domain;
}

} // namespace

QString PresenceText(const QByteArray& bytes)
{
    const QString text = QString::fromUtf8(bytes);
    QString shown;
    int taken = 0;
    for (qsizetype i = 0; i < text.size() && taken < Presence::TextCharacters; ++i, ++taken) {
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(text[i], text[i + 1]) : text[i].unicode();
        if (IsControl(c) || (!pair && text[i].isSurrogate()))
            shown += QChar(QChar::ReplacementCharacter);
        else
            shown += text.mid(i, pair ? 2 : 1);
        if (pair)
            ++i;
    }
    return shown;
}

Presence::Presence(const QDBusConnection& bus, const QByteArray& name, const QByteArray& user, quint16 port,
                   QObject* parent)
    : QObject(parent), FBus(bus), FUser(user), FPort(port), FLoopback(int(::if_nametoindex("lo")))
{
    // The longest name that fits, ending on a whole character.
    qsizetype end = qMin<qsizetype>(name.size(), NameBytes);
    if (end < name.size())
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
            --end;
    FName = QString::fromUtf8(name.left(end));
    FClock.start();
    FRetry = new QTimer(this);
    FRetry->setSingleShot(true);
    connect(FRetry, &QTimer::timeout, this, &Presence::OnRetry);
    if (!FBus.isConnected()) {
        qCDebug(lcPresence) << "no system bus:" << FBus.lastError().message();
        return;
    }
    // The daemon's coming and going, from the bus itself: a daemon that starts later is used
    // then, and one that starts again gets the entry again.
    FWatcher = new QDBusServiceWatcher(Service, FBus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(FWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &Presence::OnOwnerChanged);
    // From any sender and path, checked on arrival: naming the daemon's service here would ask
    // the bus who owns it, a call that waits. One subscription each serves every browser,
    // resolver and group, and it is in place before any of them starts.
    const auto subscribe = [this](const QString& path, const QString& interface, const char* name, const char* slot) {
        FBus.connect(QString(), path, interface, QLatin1String(name), this, slot);
    };
    subscribe(ServerPath, ServerInterface, "StateChanged", SLOT(OnServerState(QDBusMessage)));
    subscribe(QString(), GroupInterface, "StateChanged", SLOT(OnGroupState(QDBusMessage)));
    subscribe(QString(), BrowserInterface, "ItemNew", SLOT(OnItemNew(QDBusMessage)));
    subscribe(QString(), BrowserInterface, "ItemRemove", SLOT(OnItemRemove(QDBusMessage)));
    subscribe(QString(), BrowserInterface, "Failure", SLOT(OnBrowserFailure(QDBusMessage)));
    subscribe(QString(), ResolverInterface, "Found", SLOT(OnResolved(QDBusMessage)));
    subscribe(QString(), ResolverInterface, "Failure", SLOT(OnResolverFailure(QDBusMessage)));
    Begin();
}

Presence::~Presence()
{
    if (FGroup.isEmpty() || !FBus.isConnected())
        return;
    // Freed, the group's records go with a goodbye to the network: peers drop this copy now
    // rather than when the records expire.
    const QDBusMessage reply = FBus.call(Method(FGroup, GroupInterface, "Free"), QDBus::Block, EndBound);
    if (reply.type() == QDBusMessage::ErrorMessage)
        qCDebug(lcPresence) << "the entry could not be taken away:" << reply.errorName() << reply.errorMessage();
}

void Presence::Announce()
{
    FAnnounce = true;
    Register();
}

QDBusMessage Presence::Method(const QString& path, const QString& interface, const char* name) const
{
    QDBusMessage message = QDBusMessage::createMethodCall(FOwner.isEmpty() ? Service : FOwner, path, interface,
                                                          QLatin1String(name));
    // A daemon that its administrator stopped stays stopped: the bus is not asked to start it.
    message.setAutoStartService(false);
    return message;
}

void Presence::Call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> then)
{
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(message, ReplyBound), this);
    const int session = FSession;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, session, then = std::move(then)](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                if (session == FSession)
                    then(call->reply());
            });
}

bool Presence::FromDaemon(const QDBusMessage& message) const
{
    return !FOwner.isEmpty() && message.service() == FOwner;
}

void Presence::Begin()
{
    Call(Method(ServerPath, ServerInterface, "GetState"), [this](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            qCDebug(lcPresence) << "no Avahi daemon:" << reply.errorName() << reply.errorMessage();
            return;
        }
        FOwner = reply.service();
        FServerState = reply.arguments().value(0).toInt();
        qCDebug(lcPresence) << "Avahi daemon" << FOwner << "in state" << FServerState;
        Browse();
        Register();
    });
}

void Presence::OnOwnerChanged(const QString&, const QString& oldOwner, const QString& newOwner)
{
    if (!oldOwner.isEmpty() || !FOwner.isEmpty())
        Lost();
    if (!newOwner.isEmpty()) {
        qCDebug(lcPresence) << "Avahi daemon appeared as" << newOwner;
        Begin();
    }
}

void Presence::Lost()
{
    qCDebug(lcPresence) << "Avahi daemon gone";
    ++FSession;
    FOwner.clear();
    FServerState = 0;
    FEntry = Entry::None;
    FResetWanted = false;
    FGroup.clear();
    FEstablished.clear();
    FBrowser.clear();
    FBrowsing = false;
    FResolvers.clear();
    FPreparing = 0;
    FEarly.clear();
    FRetry->stop();
    FFollowed = 0;
    FWaiting.clear();
    FLookups.clear();
    FLookupReady.reset();
    FLookup.reset();
    FLookupKey.clear();
    const QHash<QString, Peer> peers = std::exchange(FPeers, {});
    for (auto peer = peers.begin(); peer != peers.end(); ++peer)
        if (peer->offered)
            emit Gone(peer.key());
}

void Presence::OnServerState(const QDBusMessage& message)
{
    if (!FromDaemon(message))
        return;
    FServerState = message.arguments().value(0).toInt();
    qCDebug(lcPresence) << "Avahi daemon's state" << FServerState;
    FollowServer();
}

void Presence::FollowServer()
{
    if (FServerState == ServerCollision || FServerState == ServerRegistering) {
        // The daemon takes a new host name: the entry is made again once it runs.
        if (FEntry == Entry::Committed) {
            Call(Method(FGroup, GroupInterface, "Reset"), [](const QDBusMessage&) {});
            FEntry = Entry::Empty;
            FEstablished.clear();
        } else if (FEntry == Entry::Adding) {
            FResetWanted = true;
        }
    } else if (FServerState == ServerRunning) {
        Register();
    }
}

void Presence::Register()
{
    if (!FAnnounce || FOwner.isEmpty() || FServerState != ServerRunning)
        return;
    if (FEntry == Entry::None) {
        FEntry = Entry::Creating;
        Call(Method(ServerPath, ServerInterface, "EntryGroupNew"), [this](const QDBusMessage& reply) {
            if (reply.type() != QDBusMessage::ReplyMessage) {
                // A daemon that refuses: nothing is announced until it starts again.
                qCDebug(lcPresence) << "no entry group:" << reply.errorName() << reply.errorMessage();
                return;
            }
            FGroup = reply.arguments().value(0).value<QDBusObjectPath>().path();
            FEntry = Entry::Empty;
            Register();
        });
    } else if (FEntry == Entry::Empty) {
        AddService();
    }
}

void Presence::AddService()
{
    FEntry = Entry::Adding;
    QDBusArgument txt;
    txt.beginArray(QMetaType::fromType<QByteArray>());
    txt << QByteArray("user=" + FUser);
    txt.endArray();
    QDBusMessage add = Method(FGroup, GroupInterface, "AddService");
    add << AnyInterface << AnyProtocol << 0u << FName << ServiceType << QString() << QString() << QVariant::fromValue(FPort)
        << QVariant::fromValue(txt);
    Call(add, [this](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            // Another program of this machine holds the name.
            if (reply.errorName().endsWith(QLatin1String("CollisionError"))) {
                Rename();
                return;
            }
            qCDebug(lcPresence) << "the service was refused:" << reply.errorName() << reply.errorMessage();
            FEntry = Entry::Empty;
            return;
        }
        if (std::exchange(FResetWanted, false)) {
            // The daemon took a new host name meanwhile, and the service may name the old one:
            // it is added again, once the daemon runs under the new name.
            Call(Method(FGroup, GroupInterface, "Reset"), [](const QDBusMessage&) {});
            FEntry = Entry::Empty;
            Register();
            return;
        }
        FEntry = Entry::Committed;
        Call(Method(FGroup, GroupInterface, "Commit"), [](const QDBusMessage& reply) {
            if (reply.type() != QDBusMessage::ReplyMessage)
                qCDebug(lcPresence) << "the entry was not committed:" << reply.errorName() << reply.errorMessage();
        });
    });
}

void Presence::Rename()
{
    QDBusMessage alternative = Method(ServerPath, ServerInterface, "GetAlternativeServiceName");
    alternative << FName;
    Call(alternative, [this](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            qCDebug(lcPresence) << "no alternative name:" << reply.errorName() << reply.errorMessage();
            return;
        }
        qCDebug(lcPresence) << "the name" << FName << "is taken; trying" << reply.arguments().value(0).toString();
        FName = reply.arguments().value(0).toString();
        FEstablished.clear();
        for (auto peer = FPeers.begin(); peer != FPeers.end(); ++peer)
            if (peer->own && peer->name != FName)
                Follow(peer.key());
        // Reset and the new service go in this order: the daemon takes calls in turn.
        Call(Method(FGroup, GroupInterface, "Reset"), [](const QDBusMessage&) {});
        AddService();
    });
}

void Presence::OnGroupState(const QDBusMessage& message)
{
    if (!FromDaemon(message) || message.path() != FGroup)
        return;
    const int state = message.arguments().value(0).toInt();
    if (state == GroupCollision) {
        Rename();
    } else if (state == GroupEstablished) {
        FEstablished = FName;
        qCDebug(lcPresence) << "announced as" << FEstablished;
        emit Announced(FEstablished);
    } else if (state == GroupFailure) {
        qCDebug(lcPresence) << "the entry failed:" << message.arguments().value(1).toString();
    }
}

void Presence::Browse()
{
    if (FBrowsing)
        return;
    FBrowsing = true;
    QDBusMessage prepare = Method(ServerPath, Server2Interface, "ServiceBrowserPrepare");
    prepare << AnyInterface << AnyProtocol << ServiceType << QString() << 0u;
    Call(prepare, [this](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage) {
            qCDebug(lcPresence) << "no browser:" << reply.errorName() << reply.errorMessage();
            return;
        }
        FBrowser = reply.arguments().value(0).value<QDBusObjectPath>().path();
        Call(Method(FBrowser, BrowserInterface, "Start"), [](const QDBusMessage& reply) {
            if (reply.type() != QDBusMessage::ReplyMessage)
                qCDebug(lcPresence) << "the browser did not start:" << reply.errorName() << reply.errorMessage();
        });
    });
}

void Presence::OnItemNew(const QDBusMessage& message)
{
    if (!FromDaemon(message) || message.path() != FBrowser)
        return;
    const QVariantList a = message.arguments();
    const int interface = a.value(0).toInt(), protocol = a.value(1).toInt();
    const QString name = a.value(2).toString(), type = a.value(3).toString(), domain = a.value(4).toString();
    qCDebug(lcPresence).noquote() << "seen:" << name << "on" << interface << protocol << "flags" << a.value(5).toUInt();
    // Over loopback only this machine's services are seen, and among them, for as long as the
    // records last, those that this copy gave up (a name that it lost to another copy, seen
    // again by the daemon as if it came from the network).
    if (interface == FLoopback)
        return;
    const QString key = KeyOf(name, type, domain);
    auto peer = FPeers.find(key);
    // Given up, it is tried again once it is seen anew.
    if (peer != FPeers.end() && !peer->items.contains({interface, protocol}) && peer->rounds >= ResolveRounds) {
        peer->rounds = 0;
        peer->tried.clear();
    }
    if (peer == FPeers.end()) {
        // Beyond the hundred followed, as many more wait for a place; the rest are not even
        // remembered.
        if (FPeers.size() >= 2 * MostPeers) {
            qCDebug(lcPresence).noquote() << "more than" << 2 * MostPeers << "services: not following" << name;
            return;
        }
        Peer found;
        found.name = name;
        found.type = type;
        found.domain = domain;
        // This copy's own name is never followed: the daemon lists this copy's entry, and for
        // a second after a goodbye the entry of a copy that ran before under that name. The
        // service of another copy that holds the name until this one takes another is followed
        // then.
        found.own = name == FName;
        peer = FPeers.insert(key, found);
        if (!found.own)
            Follow(key);
    }
    peer->items.insert({interface, protocol});
    ResolveIfDue(key);
}

void Presence::Follow(const QString& key)
{
    Peer& peer = FPeers[key];
    peer.own = false;
    if (FFollowed < MostPeers) {
        peer.followed = true;
        ++FFollowed;
        ResolveIfDue(key);
    } else {
        qCDebug(lcPresence).noquote() << "more than" << MostPeers << "services: waiting with" << peer.name;
        FWaiting.append(key);
    }
}

void Presence::ResolveIfDue(const QString& key)
{
    Peer& peer = FPeers[key];
    if (!peer.followed || peer.resolved || !peer.resolver.isEmpty())
        return;
    // Seen over IPv6 only, it is followed until it goes, but not resolved.
    for (const auto& [interface, protocol] : peer.items)
        if (protocol == ProtocolInet && !peer.tried.contains(interface)) {
            peer.again = 0;
            Resolve(key, interface);
            return;
        }
    // Every interface has been tried: a busy network or machine may have let the answers come
    // too late, or the daemon may not have taken the call. The round goes again after a pause,
    // a bounded number of times in all.
    if (peer.again != 0 || peer.tried.isEmpty() || ++peer.rounds >= ResolveRounds)
        return;
    const qint64 pause = RoundPause << (peer.rounds - 1);
    qCDebug(lcPresence).noquote() << "not resolved:" << peer.name << "trying again in" << pause << "ms";
    peer.again = FClock.elapsed() + pause;
    ArmRetry();
}

void Presence::ArmRetry()
{
    qint64 first = 0;
    for (const Peer& peer : std::as_const(FPeers))
        if (peer.again != 0 && (first == 0 || peer.again < first))
            first = peer.again;
    if (first == 0)
        FRetry->stop();
    else
        FRetry->start(int(qBound<qint64>(0, first - FClock.elapsed(), RoundPause << ResolveRounds)));
}

void Presence::OnRetry()
{
    const qint64 now = FClock.elapsed();
    QList<QString> due;
    for (auto peer = FPeers.begin(); peer != FPeers.end(); ++peer)
        if (peer->again != 0 && peer->again <= now) {
            peer->again = 0;
            peer->tried.clear();
            due.append(peer.key());
        }
    for (const QString& key : std::as_const(due))
        if (FPeers.contains(key))
            ResolveIfDue(key);
    ArmRetry();
}

void Presence::OnItemRemove(const QDBusMessage& message)
{
    if (!FromDaemon(message) || message.path() != FBrowser)
        return;
    const QVariantList a = message.arguments();
    if (a.value(0).toInt() == FLoopback)
        return;
    const QString key = KeyOf(a.value(2).toString(), a.value(3).toString(), a.value(4).toString());
    qCDebug(lcPresence).noquote() << "unseen:" << a.value(2).toString() << "on" << a.value(0).toInt() << a.value(1).toInt();
    const auto peer = FPeers.find(key);
    if (peer == FPeers.end())
        return;
    peer->items.remove({a.value(0).toInt(), a.value(1).toInt()});
    if (peer->items.isEmpty())
        Forget(key);
}

void Presence::OnBrowserFailure(const QDBusMessage& message)
{
    if (FromDaemon(message) && message.path() == FBrowser)
        qCDebug(lcPresence) << "browsing failed:" << message.arguments().value(0).toString();
}

void Presence::Resolve(const QString& key, int interface)
{
    Peer& peer = FPeers[key];
    peer.tried.insert(interface);
    peer.resolver = QStringLiteral("?"); // asked for: no second resolver meanwhile
    QDBusMessage prepare = Method(ServerPath, Server2Interface, "ServiceResolverPrepare");
    // An IPv4 address, the one family that every sender reaches, asked for over IPv4, which
    // is where daemons announce their hosts' IPv4 addresses.
    prepare << interface << ProtocolInet << peer.name << peer.type << peer.domain << ProtocolInet << 0u;
    ++FPreparing;
    Call(prepare, [this, key](const QDBusMessage& reply) {
        const auto peer = FPeers.find(key);
        const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
        // What a resolver answered before its path was known is its answer now.
        const QDBusMessage early = FEarly.take(path);
        if (--FPreparing == 0)
            FEarly.clear();
        if (reply.type() != QDBusMessage::ReplyMessage || path.isEmpty()) {
            qCDebug(lcPresence) << "no resolver:" << reply.errorName() << reply.errorMessage();
            if (peer != FPeers.end())
                ResolverFailed(key, QStringLiteral("?"));
            return;
        }
        if (peer == FPeers.end() || peer->resolver != QLatin1String("?")) {
            // Gone meanwhile.
            FBus.send(Method(path, ResolverInterface, "Free"));
            return;
        }
        peer->resolver = path;
        FResolvers.insert(path, key);
        if (early.type() == QDBusMessage::SignalMessage) {
            if (early.member() == QLatin1String("Found"))
                OnResolved(early);
            else
                OnResolverFailure(early);
            return;
        }
        Call(Method(path, ResolverInterface, "Start"), [this, key, path](const QDBusMessage& reply) {
            if (reply.type() != QDBusMessage::ReplyMessage) {
                qCDebug(lcPresence) << "the resolver did not start:" << reply.errorName() << reply.errorMessage();
                ResolverFailed(key, path);
            }
        });
    });
}

void Presence::ResolverFailed(const QString& key, const QString& path)
{
    const auto peer = FPeers.find(key);
    if (peer == FPeers.end() || peer->resolver != path)
        return;
    if (FResolvers.remove(path))
        FBus.send(Method(path, ResolverInterface, "Free"));
    peer->resolver.clear();
    ResolveIfDue(key);
}

QString Presence::TakeResolver(const QDBusMessage& message)
{
    if (!FromDaemon(message))
        return {};
    if (!FResolvers.contains(message.path())) {
        // The daemon may start a resolver as soon as it is asked for, and its answer may then
        // be handed over before the reply that names it: kept until that reply, not lost.
        if (FPreparing > 0 && FEarly.size() < MostPeers && !FEarly.contains(message.path()))
            FEarly.insert(message.path(), message);
        return {};
    }
    const QString key = FResolvers.take(message.path());
    FBus.send(Method(message.path(), ResolverInterface, "Free"));
    FPeers[key].resolver.clear();
    return key;
}

void Presence::OnResolved(const QDBusMessage& message)
{
    const QString key = TakeResolver(message);
    if (key.isEmpty())
        return;
    Peer& peer = FPeers[key];
    const QVariantList a = message.arguments();
    const QString address = a.value(7).toString();
    const auto port = a.value(8).value<quint16>();
    QByteArray user;
    const auto txt = a.value(9).value<QDBusArgument>();
    txt.beginArray();
    while (!txt.atEnd()) {
        QByteArray entry;
        txt >> entry;
        if (entry.startsWith("user="))
            user = entry.mid(5);
    }
    txt.endArray();
    if (DottedAddress(address.toLatin1()) == INADDR_NONE || port != FPort) {
        qCDebug(lcPresence).noquote() << "not offered:" << peer.name << "at" << address << "port" << port;
        return;
    }
    peer.resolved = true;
    peer.shown = PresenceText(peer.name.toUtf8());
    peer.user = PresenceText(user);
    peer.host = PresenceText(a.value(5).toString().toUtf8());
    peer.address = address;
    qCDebug(lcPresence).noquote() << "resolved" << peer.shown << "at" << peer.host << peer.address;
    FLookups.append(key);
    NextLookup();
}

void Presence::OnResolverFailure(const QDBusMessage& message)
{
    const QString key = TakeResolver(message);
    if (key.isEmpty())
        return;
    const Peer& peer = FPeers[key];
    qCDebug(lcPresence).noquote() << "not resolved:" << peer.name << message.arguments().value(0).toString();
    // Over another interface that it is seen on, if any, and then over each again, a few times
    // in all; then it is not offered until it is seen on another interface.
    ResolveIfDue(key);
}

void Presence::Forget(const QString& key)
{
    const Peer peer = FPeers.take(key);
    if (peer.resolver.startsWith(QLatin1Char('/'))) {
        FResolvers.remove(peer.resolver);
        FBus.send(Method(peer.resolver, ResolverInterface, "Free"));
    }
    FLookups.removeAll(key);
    if (peer.again != 0)
        ArmRetry();
    if (!peer.own && !peer.followed) {
        FWaiting.removeAll(key);
    } else if (peer.followed && --FFollowed < MostPeers && !FWaiting.isEmpty()) {
        // Its place goes to the one that has waited longest.
        const QString next = FWaiting.takeFirst();
        FPeers[next].followed = true;
        ++FFollowed;
        ResolveIfDue(next);
    }
    if (peer.offered) {
        qCDebug(lcPresence).noquote() << "gone:" << peer.shown;
        emit Gone(key);
    }
}

void Presence::NextLookup()
{
    if (FLookup || FLookups.isEmpty())
        return;
    FLookupKey = FLookups.takeFirst();
    // The system's own lookup, as a send does it, on a thread of its own.
    FLookup = std::make_unique<HostLookup>(FPeers[FLookupKey].host.toUtf8());
    if (FLookup->Done()) {
        LookupDone();
        return;
    }
    FLookupReady = std::make_unique<QSocketNotifier>(FLookup->Descriptor(), QSocketNotifier::Read);
    connect(FLookupReady.get(), &QSocketNotifier::activated, this, &Presence::LookupDone);
}

void Presence::LookupDone()
{
    FLookupReady.reset();
    const std::unique_ptr<HostLookup> lookup = std::move(FLookup);
    const auto peer = FPeers.find(FLookupKey);
    if (peer != FPeers.end() && peer->resolved) {
        const bool reaches = lookup->Ok() && AddressText(lookup->Address()) == peer->address.toLatin1();
        const QString fill = reaches ? peer->host : peer->address;
        peer->offered = true;
        qCDebug(lcPresence).noquote() << "found:" << peer->shown << "user" << peer->user << "host" << peer->host
                                      << "fill" << fill;
        emit Found(FLookupKey, peer->shown, fill, peer->host, peer->user);
    }
    FLookupKey.clear();
    NextLookup();
}
