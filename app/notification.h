#pragma once
// The desktop notification of lines that arrive while the window is not active, through the
// freedesktop notification service (org.freedesktop.Notifications on the session bus).
//
// One notification stands for one absence, the time from the window's losing its activation to
// its being activated again: the first line of the absence shows it, each further line replaces
// it in place with its own text and the absence's count (a burst of lines at most four times a
// second), and it closes when the absence ends (the window is activated) or the program ends.
// Every call is asynchronous; with no session bus (where none is set, none is started:
// absentbus.h) or no server nothing happens and nothing is said, unless the logging category
// dirlako.notification is switched on for debug messages.

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

class QDBusConnection;
class QDBusMessage;
class QDBusPendingCallWatcher;

class DesktopNotification : public QObject {
    Q_OBJECT
public:
    // The most characters of a line's text that a notification shows.
    static constexpr int BodyCharacters = 500;
    // The most characters of the sender's name that its summary shows, the ellipsis that ends a
    // longer name included: servers bound the body's size, not always the summary's.
    static constexpr int NameCharacters = 64;
    // The least time between two notifications: a flood of lines would keep the server busy
    // redrawing, and no one reads faster.
    static constexpr int NotifyInterval = 250; // ms

    explicit DesktopNotification(QObject* parent = nullptr);
    // Closes the notification still shown, waiting a bounded time for the server.
    ~DesktopNotification() override;

    // A line arrived while the window is not active.
    void LineArrived(const QByteArray& sFrom, const QByteArray& sMsg);
    // The window has been activated: the absence is over, and its notification closes.
    void EndAbsence();
    // Whether the server has answered all that the lines so far asked of it.
    bool Settled() const { return !FCall && !FPending; }

signals:
    // The user chose the notification's default action: the window is wanted.
    void Activated();
    // The user chose "Responder": the window is wanted, for a reply to the newest sender.
    void ReplyWanted();

private slots:
    void OnActionInvoked(uint id, const QString& action);
    void OnNotificationClosed(uint id, uint reason);

private:
    enum class Call { None, Capabilities, Notify };

    // The session bus, connected on first use (with the server's signals).
    QDBusConnection& Bus();
    // Sends what the absence needs next, unless a call is under way: the server's capabilities
    // once, then the notification with the newest line.
    void Pump();
    void Start(Call kind, const QDBusMessage& message, int timeout);
    void Finished(QDBusPendingCallWatcher* call);
    // The notification's id from a finished Notify call, or 0.
    uint TakeId(QDBusPendingCallWatcher* call);
    void Close(uint id);

    std::unique_ptr<QDBusConnection> FBus;
    QDBusPendingCallWatcher* FCall = nullptr;
    QElapsedTimer FSent;     // since the last notification went
    QTimer FNextNotify;      // until the next may go
    Call FCallKind = Call::None;
    int FCallAbsence = 0;    // the absence of the Notify call under way
    bool FKnowsServer = false; // its capabilities have been read
    bool FMarkup = false;    // it takes markup in the body
    int FAbsence = 0;        // counts the absences that ended
    int FLines = 0;          // lines of the absence so far
    bool FPending = false;   // the newest line is not shown yet
    QByteArray FFrom, FText; // the newest line
    uint FId = 0;            // the server's id of the absence's notification
};

// The summary: the sender's name as the pane shows it (noncharacters as the replacement
// character), a longer name than NameCharacters cut to its first characters and an ellipsis;
// once the absence has more lines than one, their count before it, the name then being the
// newest line's writer: "3 líneas, la última de carl".
QString NotificationSummary(const QByteArray& sFrom, int lines);
// The body: the text as the pane shows it (up to a zero byte, bytes that are not UTF-8 as the
// replacement character, one line feed between rows), noncharacters as the replacement
// character too, at most BodyCharacters characters, and escaped for a server that takes markup.
QString NotificationBody(const QByteArray& sMsg, bool markup);
