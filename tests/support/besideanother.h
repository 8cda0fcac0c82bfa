#pragma once
// The program's window beside a window of another program, both shown on the test's X server:
// where the user works decides whether the program's window is active. For targets that link
// dirlako_app. Its steps check as they go (STEP in step.h ends a test where one failed).

#include "app/uDirlako.h"
#include "tests/support/windowprobe.h"

#include <QTest>
#include <QWidget>
#include <functional>
#include <memory>

struct BesideAnother {
    std::unique_ptr<TDirlako> window;
    std::unique_ptr<QWidget> elsewhere;

    // Shows both; once they are on the screen, exposed runs, and the program's window is
    // activated. The window listens on a port of its own (AnyFreePort).
    void Open(const std::function<void()>& exposed = {})
    {
        window = std::make_unique<TDirlako>(AnyFreePort);
        window->move(0, 0);
        elsewhere = std::make_unique<QWidget>();
        elsewhere->setWindowTitle(QStringLiteral("another program"));
        elsewhere->setGeometry(400, 300, 200, 100);
        window->show();
        elsewhere->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QVERIFY(QTest::qWaitForWindowExposed(elsewhere.get()));
        if (exposed)
            exposed();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
    }

    // The other program's window takes the focus.
    void UserWorksElsewhere()
    {
        elsewhere->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(elsewhere.get()));
        QVERIFY(!window->isActiveWindow());
    }

    void Close()
    {
        elsewhere.reset();
        window.reset();
    }
};
