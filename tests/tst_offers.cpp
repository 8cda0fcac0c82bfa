// The machines offered in "Hablar con": the list's order, uniqueness, bound and matching, and
// the list under the host box on a real X server (Xvfb, started here on a display of its own),
// driven by real mouse and key events from xdotool: it opens only when asked, and never stands
// in the way of a click elsewhere, of Tab, or of Enter. Without Xvfb or xdotool the window's
// cases skip.

#include "app/hostoffers.h"
#include "app/offerslist.h"
#include "app/uDirlako.h"
#include "tests/support/runtool.h"
#include "tests/support/step.h"
#include "tests/support/windowprobe.h"
#include "tests/support/xvfb.h"

#include <QApplication>
#include <QListView>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <memory>

namespace {

// Tests the list of offered hosts at two levels. The model cases fill a HostOffers directly and
// compare its rows, needing no window. The window cases show a TDirlako on a private X server,
// send it mouse and key events through xdotool, and then look at the popup, the focus and the box.
// main must have the server ready before the application object exists, and init builds a new
// window with three known machines for each row. Since xdotool is a separate process, its return
// does not mean that the window has handled the event; hence the polling waits, each bounded by
// this number of milliseconds.
constexpr int Bound = 10000;

// Points to the server that lives in main, and is set before the tests run; init reads it to
// decide whether the window cases can go ahead.
Xvfb* gServer = nullptr;

// Reads the display text of column 0 from top to bottom. It takes the abstract model, so it serves
// both the offers themselves and whatever model the popup's view shows.
QStringList Shown(const QAbstractItemModel& model)
{
    QStringList rows;
    for (int i = 0; i < model.rowCount(); ++i)
        rows << model.index(i, 0).data().toString();
    return rows;
}

// A real event through the X server, as the user's.
bool XDo(const QStringList& arguments)
{
    // The time limit keeps a stuck xdotool from holding up the whole run. A failure prints its
    // error output and comes back as false, which callers must check.
    const ToolRun run = RunTool(QStringLiteral("xdotool"), arguments, {.bound = Bound});
    if (!run.Succeeded())
        qWarning("xdotool %s: %s", qPrintable(arguments.join(QLatin1Char(' '))), run.Err.constData());
    return run.Succeeded();
}

bool ClickAt(QWidget* widget, QPoint local = QPoint(-1, -1))
{
    // A negative x, the default, stands for the middle of the widget.
    if (local.x() < 0)
        local = widget->rect().center();
    const QPoint at = widget->mapToGlobal(local);
    // With --sync xdotool waits until the pointer has moved before it clicks; otherwise the click
    // could land at the old place.
    return XDo({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()), QString::number(at.y()),
                QStringLiteral("click"), QStringLiteral("1")});
}

// Takes an X key name, such as Down or KP_Enter, a single letter, or a combination such as
// shift+Tab. The key goes to whichever window has the keyboard, so the test window must be active
// first.
bool Key(const QString& key)
{
    return XDo({QStringLiteral("key"), key});
}

} // namespace

class tst_offers : public QObject {
    Q_OBJECT
private slots:
    void machinesNewestFirstOnceBounded_data();
    void machinesNewestFirstOnceBounded();
    void networkPeersBesideMachines();
    void prefixMatchesShownTextAndHostName_data();
    void prefixMatchesShownTextAndHostName();

    void init();
    void cleanup();
    void neverOpensByItself();
    void opensForTypingAndDown_data();
    void opensForTypingAndDown();
    void clickElsewhereActsAtOnce_data();
    void clickElsewhereActsAtOnce();
    void tabMovesTheFocusAsUsual();
    void enterBehavesAsWithoutTheList_data();
    void enterBehavesAsWithoutTheList();
    void clickOnARowFillsTheBox();

private:
    bool OnX() const { return FWindow != nullptr; }
    // Types into the host box with the user's keys, and waits for the list to show it.
    void TypeInHostBox(const QString& keys);

    std::unique_ptr<TDirlako> FWindow;
};

void tst_offers::machinesNewestFirstOnceBounded_data()
{
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QStringList>("offered");
    QTest::newRow("newest first") << QStringList{"pca", "pcb", "10.0.0.7"} << QStringList{"10.0.0.7", "pcb", "pca"};
    // Adding pca a second time moves its row: pcc, pcb, pca becomes pca, pcc, pcb, still three
    // rows.
    QTest::newRow("again comes to the front once")
        << QStringList{"pca", "pcb", "pcc", "pca"} << QStringList{"pca", "pcc", "pcb"};
    QTest::newRow("newest again stays") << QStringList{"pca", "pcb", "pcb"} << QStringList{"pcb", "pca"};
    // Sala and SALA count as one machine; the row moves to the front and takes the newer spelling.
    QTest::newRow("case aside, as last written")
        << QStringList{"Sala", "pcb", "SALA"} << QStringList{"SALA", "pcb"};
    QTest::newRow("empty host is none") << QStringList{"", "pca", ""} << QStringList{"pca"};
    QStringList many, newest;
    for (int i = 0; i < HostOffers::MachineLimit + 17; ++i)
        many << QStringLiteral("pc%1").arg(i);
    // The names run from pc0 to MachineLimit + 16, which is 17 too many, so pc0 to pc16 fall out
    // and pc17 is the last row kept.
    for (int i = HostOffers::MachineLimit + 16; i >= 17; --i)
        newest << QStringLiteral("pc%1").arg(i);
    QTest::newRow("bound: the oldest go") << many << newest;
    // A machine that went for the bound comes back as a new one.
    QTest::newRow("back after the bound") << (QStringList(many) << QStringLiteral("pc0"))
                                          << (QStringList{QStringLiteral("pc0")} << newest.mid(0, HostOffers::MachineLimit - 1));
}

void tst_offers::machinesNewestFirstOnceBounded()
{
    QFETCH(QStringList, added);
    QFETCH(QStringList, offered);
    HostOffers offers;
    for (const QString& host : added)
        offers.AddMachine(host);
    QCOMPARE(Shown(offers), offered);
    for (int i = 0; i < offers.rowCount(); ++i) {
        // For a machine, the text that goes into the box is the same as the text shown.
        QCOMPARE(offers.index(i).data(HostOffers::FillRole).toString(), offered[i]);
        QCOMPARE(offers.index(i).data(HostOffers::NetworkRole).toBool(), false);
    }
}

void tst_offers::networkPeersBesideMachines()
{
    HostOffers offers;
    // Counts changes made in place. Only the second call for ana@pcb may raise it, so it must read
    // 1 further down.
    QSignalSpy changed(&offers, &QAbstractItemModel::dataChanged);
    // The arguments are the key, the text shown, the text that fills the box, and the host name
    // used for matching.
    offers.SetNetworkPeer(QStringLiteral("ana@pcb"), QStringLiteral("ana en pcb"), QStringLiteral("pcb"), QStringLiteral("pcb"));
    offers.AddMachine(QStringLiteral("pca"));
    offers.SetNetworkPeer(QStringLiteral("eva@pcc"), QStringLiteral("eva en pcc"), QStringLiteral("10.0.0.3"), QStringLiteral("pcc"));
    QCOMPARE(Shown(offers), (QStringList{"pca", "ana en pcb", "eva en pcc"}));
    // The filling text is kept apart from the shown one: the row reads eva en pcc but gives an
    // address.
    QCOMPARE(offers.index(2).data(HostOffers::FillRole).toString(), QStringLiteral("10.0.0.3"));
    QVERIFY(offers.index(1).data(HostOffers::NetworkRole).toBool());
    // The same key again: its row changes in place.
    offers.SetNetworkPeer(QStringLiteral("ana@pcb"), QStringLiteral("ana en pcb2"), QStringLiteral("pcb2"), QStringLiteral("pcb2"));
    QCOMPARE(Shown(offers), (QStringList{"pca", "ana en pcb2", "eva en pcc"}));
    QCOMPARE(changed.size(), 1);
    offers.RemoveNetworkPeer(QStringLiteral("ana@pcb"));
    // Removing an unknown key leaves the rows as they are.
    offers.RemoveNetworkPeer(QStringLiteral("nobody"));
    QCOMPARE(Shown(offers), (QStringList{"pca", "eva en pcc"}));
    // This run's machines go before, newest first, whatever the network brings.
    offers.AddMachine(QStringLiteral("pcd"));
    QCOMPARE(Shown(offers), (QStringList{"pcd", "pca", "eva en pcc"}));
    for (int i = 0; i < HostOffers::NetworkPeerLimit + 3; ++i)
        offers.SetNetworkPeer(QString::number(i), QString::number(i), QString::number(i), QString::number(i));
    // One peer is left before the loop and NetworkPeerLimit + 3 new keys follow, four more than
    // fit. The two machines do not count towards this limit. Only the number of rows is checked,
    // not which peers stay.
    QCOMPARE(offers.rowCount(), 2 + HostOffers::NetworkPeerLimit);
}

void tst_offers::prefixMatchesShownTextAndHostName_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QStringList>("offered");
    // An empty prefix matches every row, in the model's own order: Sala-3 was added after pcb and
    // so stands first.
    QTest::newRow("everything for nothing typed") << QString() << QStringList{"Sala-3", "pcb", "ana en pcb", "eva en sala"};
    QTest::newRow("machine, case aside") << "sA" << QStringList{"Sala-3"};
    QTest::newRow("shown text of a copy") << "ANA" << QStringList{"ana en pcb"};
    // The shown text of ana's row begins with ana, so here it matches through its host name pcb.
    QTest::newRow("host name of a copy") << "pc" << QStringList{"pcb", "ana en pcb"};
    // Two of the shown texts have "en" in the middle, and neither may match.
    QTest::newRow("only at the start") << "en" << QStringList{};
    QTest::newRow("longer than any") << "pcbx" << QStringList{};
}

void tst_offers::prefixMatchesShownTextAndHostName()
{
    QFETCH(QString, prefix);
    QFETCH(QStringList, offered);
    HostOffers offers;
    offers.AddMachine(QStringLiteral("pcb"));
    offers.AddMachine(QStringLiteral("Sala-3"));
    offers.SetNetworkPeer(QStringLiteral("a"), QStringLiteral("ana en pcb"), QStringLiteral("pcb"), QStringLiteral("pcb"));
    // The host name Xsala differs from the filling text sala on purpose: the prefix sA must not
    // find this row, which shows that the filling text is not searched.
    offers.SetNetworkPeer(QStringLiteral("e"), QStringLiteral("eva en sala"), QStringLiteral("sala"), QStringLiteral("Xsala"));
    QStringList matched;
    for (int i = 0; i < offers.rowCount(); ++i)
        if (offers.Matches(i, prefix))
            matched << offers.index(i).data().toString();
    QCOMPARE(matched, offered);
}

// ---- the list under the host box, on the X server ----------------------------------------------

void tst_offers::init()
{
    const QByteArray function = QTest::currentTestFunction();
    // The function's name decides whether it gets a window. A new model case must begin with
    // machines, network or prefix, or it is skipped where Xvfb or xdotool is absent; a window case
    // must not begin with any of them, or FWindow stays null.
    if (!function.startsWith("machines") && !function.startsWith("network") && !function.startsWith("prefix")) {
        if (!gServer || gServer->Display().isEmpty())
            QSKIP("Xvfb could not be started (Debian package xvfb)");
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            QSKIP("xdotool is not installed (Debian package xdotool)");
        FWindow = std::make_unique<TDirlako>(AnyFreePort);
        // Where a nudge would start nothing.
        FWindow->SetSystemRoot(QByteArray("/nonexistent/dirlako-root"));
        FWindow->move(0, 0);
        FWindow->show();
        QVERIFY(QTest::qWaitForWindowExposed(FWindow.get()));
        FWindow->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(FWindow.get()));
        WindowProbe p(*FWindow);
        // Typed keys go to the widget with the focus, so no case may start before the host box has
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(p.eHablar()->hasFocus(), Bound);
        // Newest first this gives PCB, pca, sala, the order that the window cases expect; the
        // prefix p leaves PCB and pca.
        for (const char* host : {"sala", "pca", "PCB"})
            p.Offers()->AddMachine(QString::fromLatin1(host));
    }
}

void tst_offers::cleanup()
{
    // A new window for each row means no typed text, open list or focus carries over; after a
    // model case there is nothing to release.
    FWindow.reset();
}

void tst_offers::TypeInHostBox(const QString& keys)
{
    WindowProbe p(*FWindow);
    for (QChar c : keys)
        QVERIFY(Key(QString(c)));
    QTRY_COMPARE_WITH_TIMEOUT(p.eHablar()->text(), keys, Bound);
}

void tst_offers::neverOpensByItself()
{
    WindowProbe p(*FWindow);
    // The machines were added while the box had the focus, and even that must not have opened the
    // list.
    QVERIFY(!p.OffersPopup()->IsOpen());
    // Focus coming and going, and a text that the program puts into the box (as the reply does).
    QVERIFY(ClickAt(p.eMsg()));
    QTRY_VERIFY_WITH_TIMEOUT(p.eMsg()->hasFocus(), Bound);
    QVERIFY(Key(QStringLiteral("shift+Tab")));
    QTRY_VERIFY_WITH_TIMEOUT(p.bEnvia()->hasFocus(), Bound);
    QVERIFY(ClickAt(p.eHablar()));
    QTRY_VERIFY_WITH_TIMEOUT(p.eHablar()->hasFocus(), Bound);
    p.eHablar()->setText(QStringLiteral("pc"));
    QVERIFY(!p.OffersPopup()->IsOpen());
    // A key that types nothing into an empty box opens nothing either.
    p.eHablar()->clear();
    QVERIFY(Key(QStringLiteral("Right")));
    QVERIFY(Key(QStringLiteral("a")));
    // Ends on either outcome, the list opening or the letter arriving, so that the next line looks
    // only after the key has been handled. Waiting for a closed list alone would pass at once,
    // before the key had any effect.
    QTRY_VERIFY_WITH_TIMEOUT(p.OffersPopup()->IsOpen() || p.eHablar()->text() == QLatin1String("a"), Bound);
    QVERIFY(!p.OffersPopup()->IsOpen()); // "a" matches nothing
}

void tst_offers::opensForTypingAndDown_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("offered");
    QTest::newRow("Down in an empty box") << QString() << QStringList{"PCB", "pca", "sala"};
    QTest::newRow("prefix, case aside") << "p" << QStringList{"PCB", "pca"};
    QTest::newRow("longer prefix") << "PCa" << QStringList{"pca"};
}

void tst_offers::opensForTypingAndDown()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, offered);
    WindowProbe p(*FWindow);
    if (typed.isEmpty())
        QVERIFY(Key(QStringLiteral("Down")));
    else
        STEP(TypeInHostBox(typed));
    QTRY_VERIFY_WITH_TIMEOUT(p.OffersPopup()->IsOpen(), Bound);
    // The popup's model holds only the matching rows, in the order of the offers.
    QCOMPARE(Shown(*p.OffersPopup()->View()->model()), offered);
    // The box keeps the keyboard, and the window stays the active one.
    QVERIFY(p.eHablar()->hasFocus());
    QVERIFY(FWindow->isActiveWindow());
    // Typing on narrows the list, and what matches nothing closes it.
    QVERIFY(Key(QStringLiteral("z")));
    QTRY_VERIFY_WITH_TIMEOUT(!p.OffersPopup()->IsOpen(), Bound);
    // The letter went into the box although the list was open: PCa becomes PCaz.
    QCOMPARE(p.eHablar()->text(), typed + QLatin1Char('z'));
}

void tst_offers::clickElsewhereActsAtOnce_data()
{
    // Targets are named by text because this function runs before init, when there is no window to
    // take widgets from.
    QTest::addColumn<QString>("target");
    QTest::newRow("into Mensaje") << "Mensaje";
    QTest::newRow("on Envia") << "Envia";
    QTest::newRow("on Ep") << "Ep";
    QTest::newRow("in the pane") << "pane";
}

void tst_offers::clickElsewhereActsAtOnce()
{
    QFETCH(QString, target);
    WindowProbe p(*FWindow);
    QWidget* widget = target == QLatin1String("Mensaje") ? static_cast<QWidget*>(p.eMsg())
                      : target == QLatin1String("Envia") ? static_cast<QWidget*>(p.bEnvia())
                      : target == QLatin1String("Ep")    ? static_cast<QWidget*>(p.bEp())
                                                         : p.Memo()->viewport();
    QSignalSpy envia(p.bEnvia(), &QPushButton::clicked);
    QSignalSpy ep(p.bEp(), &QPushButton::clicked);
    STEP(TypeInHostBox(QStringLiteral("p")));
    QTRY_VERIFY_WITH_TIMEOUT(p.OffersPopup()->IsOpen(), Bound);
    // One click: it closes the list and does what it does without it.
    QVERIFY(ClickAt(widget));
    QTRY_VERIFY_WITH_TIMEOUT(!p.OffersPopup()->IsOpen(), Bound);
    // The list may close before the button has reported its click, so the two are waited for
    // separately.
    if (target == QLatin1String("Envia"))
        QTRY_COMPARE_WITH_TIMEOUT(envia.size(), 1, Bound);
    else if (target == QLatin1String("Ep"))
        QTRY_COMPARE_WITH_TIMEOUT(ep.size(), 1, Bound);
    else
        QTRY_VERIFY_WITH_TIMEOUT(widget == p.eMsg() ? p.eMsg()->hasFocus() : p.Memo()->hasFocus(), Bound);
    // The clicked button must have acted exactly once and the other not at all, and the typed text
    // must survive.
    QCOMPARE(envia.size(), target == QLatin1String("Envia") ? 1 : 0);
    QCOMPARE(ep.size(), target == QLatin1String("Ep") ? 1 : 0);
    QCOMPARE(p.eHablar()->text(), QStringLiteral("p"));
}

void tst_offers::tabMovesTheFocusAsUsual()
{
    WindowProbe p(*FWindow);
    STEP(TypeInHostBox(QStringLiteral("p")));
    QTRY_VERIFY_WITH_TIMEOUT(p.OffersPopup()->IsOpen(), Bound);
    QVERIFY(Key(QStringLiteral("Tab")));
    // The next in the tab order, as without the list.
    QTRY_VERIFY_WITH_TIMEOUT(p.bEp()->hasFocus(), Bound);
    // Tab leaves the box without taking a row: the list closes and the typed p stays.
    QVERIFY(!p.OffersPopup()->IsOpen());
    QCOMPARE(p.eHablar()->text(), QStringLiteral("p"));
}

void tst_offers::enterBehavesAsWithoutTheList_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("host");
    QTest::newRow("no row chosen") << QStringList{"Return"} << "p";
    QTest::newRow("Down to the first row") << QStringList{"Down", "Return"} << "PCB";
    // With the rows PCB and pca, the keys go to PCB, to pca, back to PCB, and then off the list,
    // which brings back the typed p. The keypad's Enter has to work as well.
    QTest::newRow("down and up again") << QStringList{"Down", "Down", "Up", "Up", "KP_Enter"} << "p";
    // The third Down stays on the last row and does not wrap round to PCB.
    QTest::newRow("Down past the end") << QStringList{"Down", "Down", "Down", "Return"} << "pca";
}

void tst_offers::enterBehavesAsWithoutTheList()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, host);
    WindowProbe p(*FWindow);
    // Gives the window a message that could be sent, so that the unchanged text and the empty pane
    // at the end mean something.
    p.eMsg()->setText(QStringLiteral("no se manda"));
    QSignalSpy returned(p.eHablar(), &QLineEdit::returnPressed);
    STEP(TypeInHostBox(QStringLiteral("p")));
    QTRY_VERIFY_WITH_TIMEOUT(p.OffersPopup()->IsOpen(), Bound);
    for (const QString& key : keys)
        QVERIFY(Key(key));
    // Enter reaches the box as it does without the list, and sends nothing.
    QTRY_COMPARE_WITH_TIMEOUT(returned.size(), 1, Bound);
    QVERIFY(!p.OffersPopup()->IsOpen());
    QCOMPARE(p.eHablar()->text(), host);
    QVERIFY(p.eHablar()->hasFocus());
    QCOMPARE(p.eMsg()->text(), QStringLiteral("no se manda"));
    QVERIFY(p.Memo()->Model().Text().isEmpty());
}

void tst_offers::clickOnARowFillsTheBox()
{
    WindowProbe p(*FWindow);
    // The shown text does not begin with p, so this row is offered for its host name pcz. Its
    // filling text differs from both, so the box shows which of them a click takes.
    p.Offers()->SetNetworkPeer(QStringLiteral("ana"), QStringLiteral("ana en pcz"), QStringLiteral("10.1.2.3"),
                               QStringLiteral("pcz"));
    STEP(TypeInHostBox(QStringLiteral("p")));
    QTRY_VERIFY_WITH_TIMEOUT(p.OffersPopup()->IsOpen(), Bound);
    QListView* view = p.OffersPopup()->View();
    QCOMPARE(Shown(*view->model()), (QStringList{"PCB", "pca", "ana en pcz"}));
    // visualRect is in viewport coordinates, so the click must be placed relative to the viewport
    // and not to the view. Row 2 is the network peer, below the two machines.
    QVERIFY(ClickAt(view->viewport(), view->visualRect(view->model()->index(2, 0)).center()));
    QTRY_VERIFY_WITH_TIMEOUT(!p.OffersPopup()->IsOpen(), Bound);
    QCOMPARE(p.eHablar()->text(), QStringLiteral("10.1.2.3"));
    QVERIFY(p.eHablar()->hasFocus());
    QVERIFY(FWindow->isActiveWindow());
}

int main(int argc, char* argv[])
{
    // Declared before the application, so it is destroyed after it and the windows never lose
    // their display while in use.
    Xvfb server;
    gServer = &server;
    // Must come before QApplication, which connects to its display when it is constructed; this
    // order is why the file has a main of its own.
    server.UseForTheToolkit(true);
    QApplication app(argc, argv);
    tst_offers test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_offers.moc"
