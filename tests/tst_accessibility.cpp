// What assistive technology finds in the window: each control with a name that says what it
// is and the role of its kind, all reachable from the window through the accessible tree; and
// the transcript's pop-up menu, opened from the keyboard, walked with the arrow keys.

#include "app/uDirlako.h"
#include "tests/support/windowprobe.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QTest>

namespace {

// Whether target is found below root in the accessible tree.
bool Reachable(QAccessibleInterface* root, QAccessibleInterface* target, int depth = 0)
{
    // A child interface can be null, so null ends the branch here and the caller needs no test.
    // The depth bound ends the search even if the tree leads back into itself; a control nested
    // more than 32 levels down counts as not found.
    if (!root || depth > 32)
        return false;
    // Comparing pointers works because Qt keeps one accessible interface per object and returns
    // the same one on each query.
    if (root == target)
        return true;
    for (int i = 0; i < root->childCount(); ++i)
        if (Reachable(root->child(i), target, depth + 1))
            return true;
    return false;
}

} // namespace

// QtTest runs init and cleanup around every data row, so each row gets a window of its own and no
// focus, open menu or checked item carries over from the row before.
class tst_accessibility : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void controlsHaveNames_data();
    void controlsHaveNames();
    void controlsHaveDescriptions_data();
    void controlsHaveDescriptions();
    void menuWalkedWithArrows_data();
    void menuWalkedWithArrows();
    void menuItemChosenWithEnter();

private:
    // Opens the pane's menu as the context-menu key does: the pane has the focus, and the
    // window system hands it a context-menu event of the keyboard kind.
    void OpenMenuFromKeyboard();
    // The key goes to the main window's handle even while the menu is open: Qt Widgets passes key
    // events on to the active popup.
    void Key(Qt::Key key) { QTest::keyClick(FWindow->windowHandle(), key); }

    std::unique_ptr<TDirlako> FWindow;
};

void tst_accessibility::init()
{
    FWindow = std::make_unique<TDirlako>(AnyFreePort);
    FWindow->show();
    // Without an active window QApplication::focusWidget() stays null, and OpenMenuFromKeyboard
    // would wait in vain.
    QVERIFY(QTest::qWaitForWindowActive(FWindow.get()));
}

void tst_accessibility::cleanup()
{
    FWindow.reset();
}

void tst_accessibility::controlsHaveNames_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("role");
    QTest::newRow("host box") << "eHablar" << QStringLiteral("Hablar con") << int(QAccessible::EditableText);
    QTest::newRow("nudge") << "bEp" << QStringLiteral("Ep") << int(QAccessible::Button);
    // The role is the same as the input boxes'; only the read-only state, checked for every row,
    // tells the transcript apart.
    QTest::newRow("transcript") << "Memo" << QStringLiteral("Conversación") << int(QAccessible::EditableText);
    QTest::newRow("input box") << "eMsg" << QStringLiteral("Mensaje") << int(QAccessible::EditableText);
    QTest::newRow("send") << "bEnvia" << QStringLiteral("Envia") << int(QAccessible::Button);
}

void tst_accessibility::controlsHaveNames()
{
    QFETCH(QString, control);
    QFETCH(QString, name);
    QFETCH(int, role);
    auto* widget = FWindow->findChild<QWidget*>(control);
    QVERIFY(widget);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(accessible && accessible->isValid());
    QCOMPARE(accessible->text(QAccessible::Name), name);
    QCOMPARE(int(accessible->role()), role);
    // An interface queried straight from the widget proves nothing about the tree, so the walk
    // from the window checks that a screen reader can get to it.
    QVERIFY2(Reachable(QAccessible::queryAccessibleInterface(FWindow.get()), accessible),
             "not reachable from the window");
    // The transcript is read, not written.
    QCOMPARE(bool(accessible->state().readOnly), control == QLatin1String("Memo"));
}

void tst_accessibility::controlsHaveDescriptions_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("description");
    QTest::newRow("host box") << "eHablar" << QStringLiteral("Nombre o dirección de la máquina con la que hablar");
    QTest::newRow("nudge") << "bEp" << QStringLiteral("Avisa al usuario de esa máquina");
    // An empty string asserts that there is no description. Qt falls back on the tooltip when none
    // is set, so a tooltip added to one of these controls would fail its row.
    QTest::newRow("transcript") << "Memo" << QString();
    QTest::newRow("input box") << "eMsg" << QString();
    QTest::newRow("send") << "bEnvia" << QString();
}

void tst_accessibility::controlsHaveDescriptions()
{
    QFETCH(QString, control);
    QFETCH(QString, description);
    auto* widget = FWindow->findChild<QWidget*>(control);
    QVERIFY(widget);
    QCOMPARE(QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Description), description);
}

void tst_accessibility::OpenMenuFromKeyboard()
{
    WindowProbe probe(*FWindow);
    probe.Memo()->setFocus();
    // The event below goes to whichever widget has the focus, so the focus must have arrived
    // first.
    QTRY_COMPARE(QApplication::focusWidget(), probe.Memo());
    QContextMenuEvent byKey(QContextMenuEvent::Keyboard, QPoint(5, 5), probe.Memo()->mapToGlobal(QPoint(5, 5)));
    // sendEvent returns only after the handler has, so the checks below are reached only if the
    // menu opens without blocking there.
    QApplication::sendEvent(QApplication::focusWidget(), &byKey);
    QTRY_VERIFY(probe.PopupMenu1()->isVisible());
    QCOMPARE(QApplication::activePopupWidget(), probe.PopupMenu1());
}

void tst_accessibility::menuWalkedWithArrows_data()
{
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QString>("item");
    QTest::newRow("down to the first") << QList<int>{Qt::Key_Down} << "N8";
    QTest::newRow("down to the second") << QList<int>{Qt::Key_Down, Qt::Key_Down} << "N10";
    // The menu opens with no item active, so the first Down lands on N8, then N10 and N12; the
    // fourth skips the separator to Limpiar1. In the next row, Up skips it again, back to N12.
    QTest::newRow("over the separator") << QList<int>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down}
                                       << "Limpiar1";
    QTest::newRow("back up") << QList<int>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Up}
                             << "N12";
}

void tst_accessibility::menuWalkedWithArrows()
{
    QFETCH(QList<int>, keys);
    QFETCH(QString, item);
    OpenMenuFromKeyboard();
    // A failed check inside the helper returns only from the helper, so the caller has to stop by
    // itself.
    if (QTest::currentTestFailed())
        return;
    WindowProbe probe(*FWindow);
    // The keys go where the keyboard's go: to the window that has the focus.
    for (int key : keys)
        Key(Qt::Key(key));
    QVERIFY(probe.PopupMenu1()->activeAction());
    QCOMPARE(probe.PopupMenu1()->activeAction()->objectName(), item);
    // Escape closes the menu without choosing: N8, checked from the start, must still be checked
    // although the walk passed other items.
    Key(Qt::Key_Escape);
    QTRY_VERIFY(!probe.PopupMenu1()->isVisible());
    QVERIFY(probe.N8()->isChecked());
}

void tst_accessibility::menuItemChosenWithEnter()
{
    OpenMenuFromKeyboard();
    if (QTest::currentTestFailed())
        return;
    WindowProbe probe(*FWindow);
    // Three steps down reach N12, as in the rows above; Return then moves the check mark there
    // from N8.
    for (int i = 0; i < 3; ++i)
        Key(Qt::Key_Down);
    Key(Qt::Key_Return);
    QTRY_VERIFY(!probe.PopupMenu1()->isVisible());
    QVERIFY(probe.N12()->isChecked());
    QVERIFY(!probe.N8()->isChecked());
}

QTEST_MAIN(tst_accessibility)
#include "tst_accessibility.moc"
