#pragma once
// The argv recorder (tests/argvrecorder.cpp), a stand-in for started programs: the folders a
// test places it in and collects its records from, and reading what it wrote for one started
// process.

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A temporary system root to place the recorder in, and a temporary folder for its records,
// which DIRLAKO_RECORD_DIR names from the construction on.
class RecorderFolders {
public:
    // recorder: the recorder's program file.
    explicit RecorderFolders(const QString& recorder);
    RecorderFolders(const RecorderFolders&) = delete;
    RecorderFolders& operator=(const RecorderFolders&) = delete;

    bool IsValid() const { return FRoot.isValid() && FRecords.isValid(); }
    // The root as the process starter takes it.
    QByteArray SystemRoot() const { return QFile::encodeName(FRoot.path()); }
    // The root, or root/<relative>.
    QString InRoot(const QString& relative = {}) const;
    QString Records() const { return FRecords.path(); }
    // Copies the recorder to root/<relative>, making its folders, and gives it permissions
    // when they are given; false when any of that fails.
    bool Place(const QString& relative, QFile::Permissions permissions = {}) const;

private:
    QString FRecorder;
    QTemporaryDir FRoot;
    QTemporaryDir FRecords;
};

struct Recording {
    QByteArray Folder;
    QByteArray Descriptors;
    QByteArray DescriptorLimit; // its soft limit, in decimal
    QByteArray SignalMasks;     // "<blocked> <ignored>", in hexadecimal
    QByteArrayList Arguments;   // argv[0] first
};

QString RecordPath(const QString& dir, qint64 pid);

// The records that are complete: named by a pid alone (one being written ends in ".part").
QStringList Recordings(const QString& dir);

Recording ReadRecording(const QString& path);
