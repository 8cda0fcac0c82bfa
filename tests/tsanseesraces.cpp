// Built only under ThreadSanitizer: a race that the sanitizer must report with the suppressions
// in force (tests/CMakeLists.txt checks for the report). A thread of ours writes a plain int
// and a timer's handler on the user-interface thread reads it, with nothing between them: the
// shape of a race between a worker and the window.

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <thread>

namespace {
int gShared = 0;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::thread writer([] { gShared = 1; });
    QTimer::singleShot(50, [] {
        std::printf("read %d\n", gShared);
        QCoreApplication::quit();
    });
    const int code = app.exec();
    writer.join();
    return code;
}
