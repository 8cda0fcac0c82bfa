#pragma once
// Reading what the argv recorder (tests/argvrecorder.cpp) wrote for one started process.

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QStringList>

struct Recording {
    QByteArray Folder;
    QByteArray Descriptors;
    QByteArrayList Arguments; // argv[0] first
};

QString RecordPath(const QString& dir, qint64 pid);

// The records that are complete: named by a pid alone (one being written ends in ".part").
QStringList Recordings(const QString& dir);

Recording ReadRecording(const QString& path);
