#include "notification.h"

#include "absentbus.h"
#include "transcript.h"
#include "windowtexts.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QVariantMap>
#include <utility>

namespace {

// What happened on the bus, as debug messages: off unless switched on, for example with
// QT_LOGGING_RULES="dirlako.notification.debug=true". Nothing else is ever written.
Q_LOGGING_CATEGORY(lcNotification, "dirlako.notification", QtWarningMsg)

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");

// The program's end waits no longer than this for the server to close the notification.
constexpr int ReplyBound = 2000;
// A server answers at once, but a busy machine can keep it from answering for seconds (dunst,
// beside a loaded test suite, took longer than 2 s). A call given up too early would lose the
// id of a notification that the server shows all the same: the absence's next line would show a
// second one beside it, and nothing would close the first. So every call may take this long,
// the first too, which may start the server on demand. Nothing waits for a call while the
// program runs; its end waits as long for a notification on its way, to learn what to close.
constexpr int StartBound = 25000;

// The second action: the window comes to the front with the sender's machine in the host box.
const QString ReplyAction = QStringLiteral("reply");

QDBusMessage Method(const char* name)
{
    return QDBusMessage::createMethodCall(Service, Path, Interface, QLatin1String(name));
}

// The text as the pane shows it, its rows parted by line feeds.
QString AsShown(const QByteArray& bytes)
{
    return ShownRows(bytes).join(QLatin1Char('\n'));
}

// Noncharacters (U+FDD0 to U+FDEF, and the last two of each plane) as the replacement
// character. D-Bus allows them in strings now, but older implementations and some current ones
// (sd-bus, on which some notification servers are built) refuse a message that holds one.
QString WithoutNoncharacters(QString text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(text[i], text[i + 1]) : text[i].unicode();
        if (QChar::isNonCharacter(c))
            text.replace(i, pair ? 2 : 1, QChar::ReplacementCharacter);
        else if (pair)
            ++i;
    }
    return text;
}

// The first count characters (code points: a pair of surrogates is one character).
QString FirstCharacters(const QString& text, int count)
{
    qsizetype end = 0;
    for (int taken = 0; end < text.size() && taken < count; ++taken)
        end += text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate() ? 2 : 1;
    return text.left(end);
}

// Servers that announce "body-markup" read the body as a subset of HTML.
QString EscapedForMarkup(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            escaped += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            escaped += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            escaped += QLatin1String("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

QString NotificationSummary(const QByteArray& sFrom, int lines)
{
    QString name = WithoutNoncharacters(AsShown(sFrom));
    // Cut in the decoded text, so never inside a character's bytes or between two surrogates.
    if (FirstCharacters(name, DesktopNotification::NameCharacters).size() < name.size())
        name = FirstCharacters(name, DesktopNotification::NameCharacters - 1) + QChar(0x2026);
    // Put together, not formatted: the name's own "%1" stays as it is.
    return lines > 1 ? QString::number(lines) + QString::fromUtf8(windowtexts::LinesLastFrom) + name : name;
}

QString NotificationBody(const QByteArray& sMsg, bool markup)
{
    const QString text = FirstCharacters(WithoutNoncharacters(AsShown(sMsg)), DesktopNotification::BodyCharacters);
    return markup ? EscapedForMarkup(text) : text;
}

DesktopNotification::DesktopNotification(QObject* parent) : QObject(parent)
{
    FNextNotify.setSingleShot(true);
    connect(&FNextNotify, &QTimer::timeout, this, &DesktopNotification::Pump);
    // Connected now, with the window, so that the descriptors the connection takes are the
    // program's own from its start, not some of those that the listener keeps free for it
    // later. On a display the toolkit has connected already (its accessibility bridge asks the
    // session bus at start-up), and this costs nothing; a bus that is not there fails at once.
    Bus();
}

DesktopNotification::~DesktopNotification()
{
    // Nothing of the conversation stays on the desktop once the program has ended. A
    // notification under way is waited for, to learn what to close; the event loop is not run
    // meanwhile, so that nothing else happens while the window goes.
    if (FCall && FCallKind == Call::Notify) {
        // The call's own wait, which does not hand the answer to Finished as the watcher's does.
        disconnect(FCall, nullptr, this, nullptr);
        FCall->QDBusPendingCall::waitForFinished();
        if (const uint id = TakeId(FCall))
            FId = id;
    }
    if (FId && FBus && FBus->isConnected()) {
        QDBusMessage close = Method("CloseNotification");
        close << FId;
        const QDBusMessage reply = FBus->call(close, QDBus::Block, ReplyBound);
        if (reply.type() == QDBusMessage::ErrorMessage)
            qCDebug(lcNotification) << "closing at the end failed:" << reply.errorMessage();
    }
    delete FCall;
}

QDBusConnection& DesktopNotification::Bus()
{
    if (!FBus) {
        FBus = std::make_unique<QDBusConnection>(QDBusConnection::sessionBus());
        if (!FBus->isConnected()) {
            if (StayOffAbsentSessionBus::Active())
                qCDebug(lcNotification, "no session bus: none is set (DBUS_SESSION_BUS_ADDRESS is not, "
                                        "and $XDG_RUNTIME_DIR/bus is no socket), and none is started");
            else
                qCDebug(lcNotification) << "no session bus:" << FBus->lastError().message();
            return *FBus;
        }
        // From whichever connection owns the service's name: asking the bus who that is would
        // be a call that waits.
        FBus->connect(QString(), Path, Interface, QStringLiteral("ActionInvoked"), this,
                      SLOT(OnActionInvoked(uint, QString)));
        FBus->connect(QString(), Path, Interface, QStringLiteral("NotificationClosed"), this,
                      SLOT(OnNotificationClosed(uint, uint)));
    }
    return *FBus;
}

void DesktopNotification::LineArrived(const QByteArray& sFrom, const QByteArray& sMsg)
{
    ++FLines;
    FFrom = sFrom;
    FText = sMsg;
    FPending = true;
    Pump();
}

void DesktopNotification::EndAbsence()
{
    ++FAbsence;
    FLines = 0;
    FPending = false;
    FNextNotify.stop();
    FSent.invalidate();
    FFrom.clear();
    FText.clear();
    if (FId)
        Close(std::exchange(FId, 0));
}

void DesktopNotification::Pump()
{
    // One call at a time: lines that come meanwhile are shown together, by the next call.
    if (FCall || !FPending || FNextNotify.isActive())
        return;
    if (!Bus().isConnected()) {
        FPending = false;
        return;
    }
    if (!FKnowsServer) {
        Start(Call::Capabilities, Method("GetCapabilities"), StartBound);
        return;
    }
    if (FSent.isValid() && FSent.elapsed() < NotifyInterval) {
        FNextNotify.start(int(NotifyInterval - FSent.elapsed()));
        return;
    }
    QDBusMessage notify = Method("Notify");
    const QStringList actions{QStringLiteral("default"), QString::fromUtf8(windowtexts::OpenCaption), ReplyAction,
                              QString::fromUtf8(windowtexts::ReplyCaption)};
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), QStringLiteral("dirlako")},
        // Not to be kept in the server's history: the conversation lasts as long as the window.
        {QStringLiteral("transient"), true},
    };
    notify << QString::fromUtf8(windowtexts::NotificationApplication) << FId << QStringLiteral("dirlako")
           << NotificationSummary(FFrom, FLines) << NotificationBody(FText, FMarkup) << actions << hints << qint32(-1);
    FPending = false;
    FCallAbsence = FAbsence;
    FSent.start();
    Start(Call::Notify, notify, StartBound);
}

void DesktopNotification::Start(Call kind, const QDBusMessage& message, int timeout)
{
    FCallKind = kind;
    FCall = new QDBusPendingCallWatcher(FBus->asyncCall(message, timeout), this);
    connect(FCall, &QDBusPendingCallWatcher::finished, this, &DesktopNotification::Finished);
}

uint DesktopNotification::TakeId(QDBusPendingCallWatcher* call)
{
    const QDBusPendingReply<uint> reply = *call;
    if (reply.isError()) {
        qCDebug(lcNotification) << "no notification:" << reply.error().name() << reply.error().message();
        return 0;
    }
    return reply.value();
}

void DesktopNotification::Finished(QDBusPendingCallWatcher* call)
{
    if (call != FCall)
        return;
    FCall = nullptr;
    call->deleteLater();
    if (FCallKind == Call::Capabilities) {
        const QDBusPendingReply<QStringList> reply = *call;
        if (reply.isError()) {
            // No server: this absence shows nothing; the next line asks again.
            qCDebug(lcNotification) << "no notification server:" << reply.error().name() << reply.error().message();
            FPending = false;
            return;
        }
        FKnowsServer = true;
        FMarkup = reply.value().contains(QStringLiteral("body-markup"));
    } else {
        const uint id = TakeId(call);
        if (!id) {
            // The server may have gone: the next notification asks anew what it takes.
            FKnowsServer = false;
        } else if (FCallAbsence != FAbsence) {
            // The window was activated while the notification was on its way.
            Close(id);
        } else {
            FId = id;
            qCDebug(lcNotification) << "notification" << id << "shows the absence's" << FLines << "lines";
        }
    }
    Pump();
}

void DesktopNotification::Close(uint id)
{
    QDBusMessage close = Method("CloseNotification");
    close << id;
    // Nothing waits for the answer; a notification closed already gives an error, of no concern.
    FBus->send(close);
}

void DesktopNotification::OnActionInvoked(uint id, const QString& action)
{
    if (!id || id != FId)
        return;
    if (action == QLatin1String("default"))
        emit Activated();
    else if (action == ReplyAction)
        emit ReplyWanted();
}

void DesktopNotification::OnNotificationClosed(uint id, uint)
{
    // Closed by the user or by its time running out: a further line of the absence shows a new one.
    if (id && id == FId)
        FId = 0;
}
