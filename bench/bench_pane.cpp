// The transcript pane under load.
//
// 1. Appends 20,000 received lines through the window's handler, most of them with the
//    scrollback dropping the oldest rows, and compares the time of the last thousand
//    appends with that of the first thousand (flat means a ratio near 1; target <= 2). The
//    event loop runs after every append, so the view's batches (layout, scrolling, painting)
//    are part of the time.
// 2. With the window listening on port 6711, 8 loopback clients send frames as fast as they
//    can for a few seconds, while a 10 ms timer on the user-interface thread measures how
//    late it fires: the window stays responsive when that lateness stays small.
//
//   QT_QPA_PLATFORM=offscreen bench_pane [lines] [load-seconds]

#include "app/uDirlako.h"
#include "bench/lateness.h"
#include "tests/support/frames.h"
#include "tests/support/loopback.h"
#include "tests/support/programport.h"
#include "tests/support/windowprobe.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const int lines = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int loadSeconds = argc > 2 ? std::atoi(argv[2]) : 5;

    TDirlako window;
    WindowProbe probe(window);
    window.show();

    // 1. Appends.
    std::vector<double> perThousand;
    QElapsedTimer t;
    t.start();
    int scrolledBack = -1;
    for (int i = 1; i <= lines; ++i) {
        window.NMMSGServMSG(nullptr, "alice", "line number " + QByteArray::number(i) + " of a conversation that goes on");
        // The view catches up with the lines in batches, as the event loop runs.
        QCoreApplication::processEvents();
        if (scrolledBack < 0 && probe.Memo()->Model().Length() > TranscriptModel::Limit - 100)
            scrolledBack = i;
        if (i % 1000 == 0) {
            perThousand.push_back(double(t.nsecsElapsed()) / 1e6);
            t.restart();
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("appends: first 1000 %.1f ms, last 1000 %.1f ms, ratio %.2f (target <= 2); "
                "scrollback from line %d on\n",
                perThousand.front(), perThousand.back(), perThousand.back() / perThousand.front(), scrolledBack);

    // 2. Responsiveness while 8 clients send as fast as they can.
    probe.Memo()->ClearText();
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0}, failed{0};
    std::vector<std::thread> clients;
    const QByteArrayList bytes = {Frame("bench", "as fast as it goes")};
    TimerLateness lateness;
    const int receivedBefore = probe.Memo()->document()->blockCount();
    std::atomic<int> running{8};
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&] {
            while (!stop)
                (Exchange(ProgramPort, bytes) ? sent : failed)++;
            --running;
        });
    lateness.Start();
    // The clients' last exchanges need this thread's accept steps: wait for them in the loop.
    QTimer finish;
    QObject::connect(&finish, &QTimer::timeout, [&] {
        if (running > 0)
            return;
        finish.stop();
        for (auto& c : clients)
            c.join();
        // Let the last messages reach the pane.
        QTimer::singleShot(500, &app, &QCoreApplication::quit);
    });
    QTimer::singleShot(loadSeconds * 1000, [&] {
        stop = true;
        lateness.Stop();
        finish.start(10);
    });
    app.exec();
    const int shown = probe.Memo()->document()->blockCount() - receivedBefore;
    std::printf("under load: %ld messages sent (%ld failed) in %d s, %d rows shown (pane keeps the newest); "
                "timer lateness median %.2f ms, 99th percentile %.2f ms, max %.2f ms\n",
                sent.load(), failed.load(), loadSeconds, shown, Percentile(lateness.Milliseconds(), 0.5),
                Percentile(lateness.Milliseconds(), 0.99), Percentile(lateness.Milliseconds(), 1.0));
    return 0;
}
