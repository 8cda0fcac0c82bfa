#include "app/uDirlako.h"

#include "app/accessibility.h"
#include "app/anchorlayout.h"
#include "app/contrast.h"
#include "app/errordisplay.h"
#include "app/hostoffers.h"
#include "app/linerecord.h"
#include "app/notification.h"
#include "app/offerslist.h"
#include "app/presence.h"
#include "app/startprogram.h"
#include "app/ui_uDirlako.h"
#include "app/windowtexts.h"
#include "platform/reverselookup.h"
#include "platform/socketaddress.h"
#include "protocol/NMMSG.h"
#include "protocol/frame.h"
#include "system/processstart.h"
#include "system/taskbudget.h"
#include "system/windowsystem.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QKeyEvent>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QSysInfo>
#include <pwd.h>
#include <unistd.h>

using errordisplay::Guarded;

namespace {

constexpr int UserNameBytes = 15;

// The report level of the non-visual components, as stored with the window. Their port,
// stored with it too, is frame::MessagePort, which is also what they start with (the
// listener's is the one the window is made with, that port unless a test gives another).
constexpr int MessageReportLevel = 0;

} // namespace

QByteArray CutAtCharBoundary(const QByteArray& name, int maxBytes)
{
    if (name.size() <= maxBytes)
        return name;
    int end = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.left(end);
}

QByteArray PresenceName(const QByteArray& login, const QByteArray& machine)
{
    const QByteArray host = machine.left(machine.indexOf('.') < 0 ? machine.size() : machine.indexOf('.'));
    return CutAtCharBoundary(login + windowtexts::OnMachine + host, Presence::NameBytes);
}

TDirlako::TDirlako(int listenerPort, QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TDirlako>()), FSystemRoot(DefaultSystemRoot())
{
    // The threads that painting hands work to, started now and kept, before the listener counts
    // the tasks its workers may take: painting never has to start a thread (taskbudget.h).
    KeepToolkitPoolThreads(ReverseLookupThreads);
    // Before any widget is made: assistive technology may ask about them from then on.
    InstallAccessibleRoles();
    ui->setupUi(this);
    PlaceControls();
    // The icon lives in the window's library; a static library needs its resources pulled in.
    Q_INIT_RESOURCE(dirlako);
    setWindowIcon(QIcon(QStringLiteral(":/dirlako.png")));
    // The label's text in the window-text colour where it reads on the strip, else in black.
    QPalette label = ui->Label1->palette();
    label.setColor(ui->Label1->foregroundRole(),
                   ReadableOn(label.color(ui->Label1->foregroundRole()), ui->Panel1->palette().color(QPalette::Window)));
    ui->Label1->setPalette(label);
    // The host box is the first in the tab order and has the focus when the window opens.
    ui->eHablar->setFocus();

    FOffers = new HostOffers(this);
    FOffersList = new OffersList(ui->eHablar, FOffers);
    FNames = std::make_unique<MachineNames>([this](const MachineName& found) {
        FOffers->RenameMachine(found.address, found.name);
    });

    FNotification = new DesktopNotification(this);
    connect(FNotification, &DesktopNotification::Activated, this, &TDirlako::BringToFront);
    connect(FNotification, &DesktopNotification::ReplyWanted, this, &TDirlako::ReplyFromNotification);
    auto* reply = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
    connect(reply, &QShortcut::activated, this, &TDirlako::ReplyToNewestLine);
    // The system bus is connected now, as the notification's session bus is, so that its
    // descriptor is the program's own from the start; a bus that is not there fails at once,
    // and is not looked for again.
    FPresence = std::make_unique<Presence>(QDBusConnection::systemBus(),
                                           PresenceName(CurrentUserName(), QSysInfo::machineHostName().toUtf8()),
                                           CurrentUserName(), frame::MessagePort);
    // The copies found on the network are offered beside this run's machines.
    connect(FPresence.get(), &Presence::Found, FOffers,
            [this](const QString& key, const QString& shown, const QString& fill, const QString& hostName) {
                FOffers->SetNetworkPeer(key, shown, fill, hostName);
            });
    connect(FPresence.get(), &Presence::Gone, FOffers, &HostOffers::RemoveNetworkPeer);

    NMMsg = std::make_unique<TNMMsg>(nullptr);
    NMMsg->Port = frame::MessagePort;
    NMMsg->ReportLevel = MessageReportLevel;

    NMMSGServ = MakeListener<TNMMSGServ>();
    NMMSGServ->Port = listenerPort;
    NMMSGServ->ReportLevel = MessageReportLevel;
    NMMSGServ->OnStatus = [this](TComponent* Sender, const QByteArray& Status) {
        NMMSGServStatus(Sender, Status);
    };
    NMMSGServ->OnMSG = [this](TComponent* Sender, const QByteArray& sFrom, const QByteArray& sMsg) {
        // A line that the pane takes only in part (up to a zero byte in it, or what fits)
        // is told of too; the pane's error goes on to the listener all the same.
        try {
            NMMSGServMSG(Sender, sFrom, sMsg);
        } catch (...) {
            TellOfLine(sFrom, sMsg);
            throw;
        }
        TellOfLine(sFrom, sMsg);
    };

    BindHandlers();
    // Errors are shown from the window's start until it closes.
    errordisplay::SetClosing(false);
    // The components' loaded steps come before FormCreate: the program listens before its
    // window has a title.
    NMMSGServ->Loaded();
    // The copy is announced while it listens: one whose port is taken (by another copy on
    // this machine) would be offered to others and receive nothing.
    if (NMMSGServ->LocalPort() == frame::MessagePort)
        FPresence->Announce();
    FormCreate(this);
}

TDirlako::~TDirlako() = default;

void TDirlako::BindHandlers()
{
    connect(ui->bEnvia, &QPushButton::clicked, this, Guarded([this](bool) { bEnviaClick(ui->bEnvia); }));
    connect(ui->bEp, &QPushButton::clicked, this, Guarded([this](bool) { bEpClick(ui->bEp); }));
    connect(ui->N8, &QAction::triggered, this, Guarded([this](bool) { N8Click(ui->N8); }));
    connect(ui->N10, &QAction::triggered, this, Guarded([this](bool) { N10Click(ui->N10); }));
    connect(ui->N12, &QAction::triggered, this, Guarded([this](bool) { N12Click(ui->N12); }));
    connect(ui->Limpiar1, &QAction::triggered, this, Guarded([this](bool) { Limpiar1Click(ui->Limpiar1); }));
    ui->eMsg->installEventFilter(this);
    connect(ui->Memo, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { ui->PopupMenu1->popup(ui->Memo->viewport()->mapToGlobal(at)); });
}

void TDirlako::PlaceControls()
{
    // The strips keep their heights at the top and the bottom, their right-hand parts their
    // widths at the right edge; the middle panel, the transcript and the boxes stretch. The
    // label and the buttons stay where they are in their parents.
    constexpr Qt::Edges fixed = Qt::LeftEdge | Qt::TopEdge;
    constexpr Qt::Edges all = Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge;
    constexpr Qt::Edges rightPart = Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge;
    auto* window = new AnchorLayout(this);
    window->Add(ui->Panel1, Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge);
    window->Add(ui->Panel2, all);
    window->Add(ui->Panel3, Qt::LeftEdge | Qt::RightEdge | Qt::BottomEdge);
    auto* top = new AnchorLayout(ui->Panel1);
    top->Add(ui->Label1, fixed);
    top->Add(ui->eHablar, all);
    top->Add(ui->Panel5, rightPart);
    (new AnchorLayout(ui->Panel5))->Add(ui->bEp, fixed);
    (new AnchorLayout(ui->Panel2))->Add(ui->Memo, all);
    auto* bottom = new AnchorLayout(ui->Panel3);
    bottom->Add(ui->Panel4, rightPart);
    bottom->Add(ui->eMsg, all);
    (new AnchorLayout(ui->Panel4))->Add(ui->bEnvia, fixed);
}

QByteArray TDirlako::CurrentUserName()
{
    // The user the program runs as; an account without a name gives an empty name.
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry || !entry->pw_name)
        return {};
    return CutAtCharBoundary(QByteArray(entry->pw_name), UserNameBytes);
}

void TDirlako::FormCreate(QObject*)
{
    const QString user = QString::fromUtf8(CurrentUserName());
    setWindowTitle(windowTitle() + QString::fromUtf8(windowtexts::TitleUserBefore) + user +
                   QString::fromUtf8(windowtexts::TitleUserAfter));
}

void TDirlako::bEnviaClick(QObject*)
{
    const QByteArray text = ui->eMsg->text().toUtf8();
    if (text.isEmpty())
        return;
    sOutMsg = text;
    ui->eMsg->clear();
    auto record = std::make_shared<LineRecord>();
    record->kind = LineRecord::Kind::Own;
    record->time = QDateTime::currentDateTime();
    record->host = ui->eHablar->text();
    ui->Memo->Append(sOutMsg, record);
    // The pane holds the record from now on, and drops it with the line's last row.
    const std::weak_ptr<LineRecord> sent = record;
    record.reset();
    NMMsg->FromName = CurrentUserName();
    NMMsg->Host = ui->eHablar->text().toUtf8();
    // The post keeps its own copy of the text: a nested send replacing sOutMsg changes nothing.
    const QByteArray message = sOutMsg;
    const QByteArray host = NMMsg->Host;
    QByteArray reply;
    try {
        reply = NMMsg->Post(message);
    } catch (const std::exception& error) {
        PostEnded(sent, message, LineRecord::Outcome::Failed, errordisplay::ErrorText(error));
        throw;
    } catch (...) {
        PostEnded(sent, message, LineRecord::Outcome::Failed, QString::fromUtf8(windowtexts::UnknownError));
        throw;
    }
    // A reply read is a delivery; a peer that closed without one leaves the machine unoffered.
    const bool delivered = reply.size() == frame::ReplyBytes;
    PostEnded(sent, message, delivered ? LineRecord::Outcome::Delivered : LineRecord::Outcome::NoReply, {});
    if (delivered)
        FOffers->AddMachine(QString::fromUtf8(host));
}

void TDirlako::PostEnded(const std::weak_ptr<LineRecord>& sent, const QByteArray& text, LineRecord::Outcome outcome,
                         const QString& error)
{
    const auto record = sent.lock();
    if (!record)
        return;
    record->outcome = outcome;
    record->error = error;
    ui->Memo->PostEnded(record, text);
}

std::shared_ptr<MachineName> TDirlako::SenderMachine(TComponent* Sender)
{
    const auto* copy = dynamic_cast<const TNMGeneralServer*>(Sender);
    if (!copy || copy->IsListener())
        return nullptr;
    const QByteArray address = AddressText(copy->PeerAddress());
    return address.isEmpty() ? nullptr : FNames->For(address);
}

void TDirlako::ReplyTo(const QString& machine)
{
    if (machine.isEmpty())
        return;
    // Set, not typed: the host box's offers stay closed.
    ui->eHablar->setText(machine);
    ui->eMsg->setFocus(Qt::OtherFocusReason);
}

void TDirlako::ReplyToNewestLine()
{
    if (const LineRecord* line = ui->Memo->Model().NewestReceived(); line && line->machine)
        ReplyTo(line->machine->Shown());
}

void TDirlako::ReplyFromNotification()
{
    BringToFront();
    const auto machine = FNewestSender.lock();
    ReplyTo(machine ? machine->Shown() : FNewestSenderAddress);
}

void TDirlako::eMsgKeyPress(QObject*, char& Key)
{
    if (Key == '\r')
        bEnviaClick(this);
}

void TDirlako::bEpClick(QObject*)
{
    // The nudge is silent: whether the command started, and what became of it, is not told.
    StartProgram(NetCommandPath, NudgeArguments(ui->eHablar->text().toUtf8()), false);
}

int TDirlako::StartProgram(const QByteArray& ProgramPath, const QByteArray& Arguments, bool Maximised)
{
    return LaunchProgram(BuildProgramStart(ProgramPath, Arguments, Maximised), FSystemRoot);
}

void TDirlako::NMMSGServMSG(TComponent* Sender, const QByteArray& sFrom, const QByteArray& sMsg)
{
    std::shared_ptr<LineRecord> record;
    if (auto machine = SenderMachine(Sender)) {
        record = std::make_shared<LineRecord>();
        record->kind = LineRecord::Kind::Received;
        record->time = QDateTime::currentDateTime();
        FOffers->AddMachine(machine->Shown());
        FNewestSender = machine;
        FNewestSenderAddress = machine->address;
        record->machine = std::move(machine);
    }
    // A received line is blue; what follows it is black until the next one. The colour goes
    // back to black also when the pane refuses the line (its error goes on to the listener).
    TranscriptModel& pane = ui->Memo->Model();
    pane.SetInsertionColour(ReceivedColour);
    try {
        ui->Memo->Append(sFrom + windowtexts::FromSeparator + sMsg, std::move(record));
    } catch (...) {
        pane.SetInsertionColour(AfterReceivedColour);
        throw;
    }
    pane.SetInsertionColour(AfterReceivedColour);
}

void TDirlako::NMMSGServStatus(TComponent*, const QByteArray& Status)
{
    ui->Memo->Append(Status);
}

void TDirlako::N8Click(QObject*)
{
    SetMemoFontSize(8);
}

void TDirlako::N10Click(QObject*)
{
    SetMemoFontSize(10);
}

void TDirlako::N12Click(QObject*)
{
    SetMemoFontSize(12);
}

void TDirlako::Limpiar1Click(QObject*)
{
    ui->Memo->ClearText();
}

void TDirlako::SetMemoFontSize(int points)
{
    ui->N8->setChecked(false);
    ui->N10->setChecked(false);
    ui->N12->setChecked(false);
    // Lines already in the pane keep the size they were written in; later ones take this one.
    ui->Memo->SetFontSize(points);
    ui->N8->setChecked(points == 8);
    ui->N10->setChecked(points == 10);
    ui->N12->setChecked(points == 12);
}

bool TDirlako::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->eMsg && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const QString text = key->text();
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (enter || (text.size() == 1 && text[0].unicode() < 0x80)) {
            char ch = enter ? '\r' : char(text[0].unicode());
            errordisplay::Run([&] { eMsgKeyPress(ui->eMsg, ch); });
        }
        // The character goes on to the input box's own handling.
    }
    return QWidget::eventFilter(watched, event);
}

void TDirlako::AskForAttention()
{
    if (isActiveWindow() || FAttentionAsked)
        return;
    FAttentionAsked = true;
    // Until the window is activated; Qt takes the request back itself on activation.
    QApplication::alert(this, 0);
    windowsystem::Flush();
}

void TDirlako::TellOfLine(const QByteArray& sFrom, const QByteArray& sMsg)
{
    if (isActiveWindow())
        return;
    AskForAttention();
    FNotification->LineArrived(sFrom, sMsg);
}

void TDirlako::BringToFront()
{
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void TDirlako::changeEvent(QEvent* event)
{
    // Each time the window has been active, the next absence may ask again, and the
    // notification of the absence that ended goes.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        FAttentionAsked = false;
        if (FNotification)
            FNotification->EndAbsence();
    }
    QWidget::changeEvent(event);
}

void TDirlako::showEvent(QShowEvent* event)
{
    // When first shown, the window stands at the centre of its screen: the stored description
    // gives it a size, no position. Once placed, by this or by a move of the program's own, it
    // stays where it is when shown again.
    if (!event->spontaneous() && !testAttribute(Qt::WA_Moved))
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen()->availableGeometry()));
    QWidget::showEvent(event);
}

void TDirlako::closeEvent(QCloseEvent* event)
{
    // Closing asks nothing. A post still waiting is cancelled so that the program ends at once;
    // its failure is no error for the user.
    errordisplay::SetClosing(true);
    NMMsg->Cancel();
    event->accept();
}
