#pragma once
// Length fields as the receiving side reads them: one table for the test of the parser and
// for the listener's, which builds frames around them.

#include <QByteArray>
#include <QList>

struct LengthFieldCase {
    const char* name;
    QByteArray field;
    bool valid; // whether the field is well formed
    int value;  // the count it gives when it is; 0 otherwise
};

// Every case. The network gives four bytes (LengthFieldBytes); the longer fields try the
// parser's own limits, such as a number that does not fit an int.
const QList<LengthFieldCase>& LengthFieldCases();
