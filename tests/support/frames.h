#pragma once
// Whole frames as a sender writes them, for peers in tests and benchmarks.

#include <QByteArray>

// The name's piece and the text's, one after the other: Frame("alice", "hi") is
// "0005alice0002hi".
QByteArray Frame(const QByteArray& name, const QByteArray& text);
