#pragma once
// A step of a test that is itself made of checks (a helper with QVERIFY and QCOMPARE in it):
// the test ends where the step failed.
//
//     STEP(LineArrives("hola"));

#include <QTest>

#define STEP(call)                                                                                 \
    do {                                                                                           \
        call;                                                                                      \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)
