#pragma once
// The main window: the host box with the nudge button, the conversation transcript, and the
// input box with the send button. It owns the message sender and the message listener.

#include "app/linerecord.h"
#include "platform/listenerhandle.h"
#include "protocol/frame.h"

#include <QByteArray>
#include <QString>
#include <QWidget>
#include <memory>

class DesktopNotification;
class MachineNames;
class HostOffers;
class OffersList;
class Presence;
class TComponent;
class TNMMsg;
class TNMMSGServ;
namespace Ui {
class TDirlako;
}

class TDirlako : public QWidget {
    Q_OBJECT
public:
    // Builds the window from its stored description, constructs and loads its components,
    // then runs FormCreate. Errors (a socket that cannot be made, a setting out of range)
    // propagate to the caller: the program cannot start. The listener listens on
    // listenerPort, the program's port unless a test gives one of its own (0: any free one);
    // the copy is announced on the network only while it listens on the program's port.
    explicit TDirlako(int listenerPort = frame::MessagePort, QWidget* parent = nullptr);
    ~TDirlako() override;

    // The login name of the user who runs the program, at most 15 bytes.
    static QByteArray CurrentUserName();

    // The folder that the drive paths of started programs lead into: the installation's
    // system root unless set otherwise.
    const QByteArray& SystemRoot() const { return FSystemRoot; }
    void SetSystemRoot(const QByteArray& root) { FSystemRoot = root; }

    // Handlers, bound to the controls and components in the constructor.
    void FormCreate(QObject* Sender);
    void bEnviaClick(QObject* Sender);
    void eMsgKeyPress(QObject* Sender, char& Key);
    void bEpClick(QObject* Sender);
    void NMMSGServMSG(TComponent* Sender, const QByteArray& sFrom, const QByteArray& sMsg);
    void NMMSGServStatus(TComponent* Sender, const QByteArray& Status);
    void N8Click(QObject* Sender);
    void N10Click(QObject* Sender);
    void N12Click(QObject* Sender);
    void Limpiar1Click(QObject* Sender);

    // Tests reach the controls and components through it.
    friend class WindowProbe;

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Gives the window and each panel the layout that keeps the controls as stored.
    void PlaceControls();
    void BindHandlers();
    void SetMemoFontSize(int points);
    // Starts the program with the arguments and returns at once: its pid, or 0.
    int StartProgram(const QByteArray& ProgramPath, const QByteArray& Arguments, bool Maximised);
    // After a received line: while the window is not active, asks the desktop once for the
    // user's attention (the taskbar entry flashes or is marked until the window is activated).
    void AskForAttention();
    // A received line, shown in the pane whole or in part: while the window is not active the
    // user is told of it by the call for attention and by a desktop notification.
    void TellOfLine(const QByteArray& sFrom, const QByteArray& sMsg);
    // The notification's default action: the window comes to the front.
    void BringToFront();
    // A reply to machine: its name or address goes into the host box, and the focus into the
    // input box. Nothing is sent.
    void ReplyTo(const QString& machine);
    // Ctrl+R: a reply to the machine of the newest received line in the pane.
    void ReplyToNewestLine();
    // The notification's "Responder": the window comes to the front, for a reply to the newest
    // sender.
    void ReplyFromNotification();
    // The machine that a received line came from, as the connection's peer.
    std::shared_ptr<MachineName> SenderMachine(TComponent* Sender);
    // An own line's post has ended with outcome.
    void PostEnded(const std::weak_ptr<LineRecord>& sent, const QByteArray& text, LineRecord::Outcome outcome,
                   const QString& error);

    // The controls, as the stored description makes them (children of the window). First, so
    // that it goes last: whatever the components still raise while they go finds them.
    std::unique_ptr<Ui::TDirlako> ui;
    std::unique_ptr<TNMMsg> NMMsg;
    ListenerHandle<TNMMSGServ> NMMSGServ;
    // After the listener: the entry goes before the listener stops listening.
    std::unique_ptr<Presence> FPresence;
    bool FAttentionAsked = false; // since the window was last active
    DesktopNotification* FNotification = nullptr; // a child of the window
    // The machines that the host box offers, and their list under it (children of the window).
    HostOffers* FOffers = nullptr;
    OffersList* FOffersList = nullptr;
    // The names of the machines that lines came from.
    std::unique_ptr<MachineNames> FNames;
    // The newest sender's machine, for "Responder": its entry while lines name it, and its
    // address in any case.
    std::weak_ptr<MachineName> FNewestSender;
    QString FNewestSenderAddress;
    QByteArray sOutMsg;
    QByteArray FSystemRoot;
};

// A name cut to at most maxBytes bytes, never inside a UTF-8 character.
QByteArray CutAtCharBoundary(const QByteArray& name, int maxBytes);

// The name that the network knows this copy by: who and where, "ana en pcb" (the machine's
// name up to its first dot), at most 63 bytes, cut at a character boundary.
QByteArray PresenceName(const QByteArray& login, const QByteArray& machine);
