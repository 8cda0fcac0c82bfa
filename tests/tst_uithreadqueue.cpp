// The hand-over queue to the user-interface thread: work runs in the order it was posted, work
// that can wait keeps its place among the rest, and it runs in its turn also while the queue
// never runs empty.

#include "platform/uithreadqueue.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QTest>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int Bound = 15000;

} // namespace

class tst_uithreadqueue : public QObject {
    Q_OBJECT
private slots:
    void orderOfPosts_data();
    void orderOfPosts();
    void orderFromManyThreads();
    void workThatCanWaitRunsAlone();
    void workThatCanWaitInAQueueThatNeverEmpties();
    void clearDropsWhatIsQueued();
};

void tst_uithreadqueue::orderOfPosts_data()
{
    // Which items are posted as work that can wait ('L') and which as work ('P'), in order.
    QTest::addColumn<QByteArray>("kinds");
    QTest::newRow("work only") << QByteArray("PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP");
    QTest::newRow("work that can wait only") << QByteArray("LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL");
    QTest::newRow("work that can wait behind work") << QByteArray("PPPPPPPPPPLPPPPPPPPPPPPPPPPPPPPPPPPPPLPP");
    QTest::newRow("work behind work that can wait") << QByteArray("LPLPLLPPPLLLPPPPLLLLLPPPPPLLLLLLPPPPPPPP");
}

void tst_uithreadqueue::orderOfPosts()
{
    // Posted from a worker thread while this thread runs its event loop, more than one batch.
    QFETCH(QByteArray, kinds);
    UiThreadQueue queue;
    std::vector<int> ran;
    std::thread worker([&] {
        for (int i = 0; i < int(kinds.size()); ++i) {
            auto work = [&ran, i] { ran.push_back(i); };
            if (kinds[i] == 'L')
                queue.PostLater(work);
            else
                queue.Post(work);
        }
    });
    worker.join();
    QTRY_COMPARE_WITH_TIMEOUT(ran.size(), size_t(kinds.size()), Bound);
    for (int i = 0; i < int(ran.size()); ++i)
        QCOMPARE(ran[i], i);
}

void tst_uithreadqueue::orderFromManyThreads()
{
    // Each thread's items in its own order, whatever their interleaving.
    constexpr int Threads = 8, Items = 2000;
    UiThreadQueue queue;
    std::vector<int> next(Threads, 0);
    int done = 0;
    bool inOrder = true;
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < Items; ++i) {
                auto work = [&, t, i] {
                    inOrder = inOrder && next[t] == i;
                    next[t] = i + 1;
                    ++done;
                };
                if (i % 7 == 3)
                    queue.PostLater(work);
                else
                    queue.Post(work);
            }
        });
    for (std::thread& w : workers)
        w.join();
    QTRY_COMPARE_WITH_TIMEOUT(done, Threads * Items, Bound);
    QVERIFY(inOrder);
}

void tst_uithreadqueue::workThatCanWaitRunsAlone()
{
    // Nothing else comes: it runs all the same, by the queue's own timer.
    UiThreadQueue queue;
    std::atomic<bool> ran{false};
    std::thread([&] { queue.PostLater([&ran] { ran = true; }); }).join();
    QTRY_VERIFY_WITH_TIMEOUT(ran.load(), Bound);
}

void tst_uithreadqueue::workThatCanWaitInAQueueThatNeverEmpties()
{
    // Every item posts the next one before it ends, so the queue is never found empty. Work that
    // can wait, posted after the 100th, runs right after it, and the chain goes on.
    UiThreadQueue queue;
    std::vector<int> ran; // the items, and -1 for the work that can wait
    bool stop = false;
    auto stopChain = qScopeGuard([&stop] { stop = true; });
    std::function<void(int)> item = [&](int i) {
        ran.push_back(i);
        if (stop)
            return;
        if (i == 100)
            queue.PostLater([&ran] { ran.push_back(-1); });
        queue.Post([&item, i] { item(i + 1); });
    };
    queue.Post([&item] { item(0); });
    QTRY_VERIFY_WITH_TIMEOUT(std::find(ran.begin(), ran.end(), -1) != ran.end(), Bound);
    QTRY_VERIFY_WITH_TIMEOUT(ran.size() > 120, Bound); // the chain still runs
    stop = true;
    const auto deferred = std::find(ran.begin(), ran.end(), -1);
    QCOMPARE(deferred - ran.begin(), 101);
    for (int i = 0; i < 101; ++i)
        QCOMPARE(ran[i], i);
    QCOMPARE(ran[102], 101);
    // The last item of the chain, which has seen stop, posts nothing more.
    const size_t last = ran.size();
    QTRY_COMPARE_WITH_TIMEOUT(ran.size(), last + 1, Bound);
}

void tst_uithreadqueue::clearDropsWhatIsQueued()
{
    UiThreadQueue queue;
    int ran = 0;
    auto held = std::make_shared<int>(0);
    queue.Post([&ran, held] { ++ran; });
    queue.PostLater([&ran, held] { ++ran; });
    QCOMPARE(held.use_count(), 3);
    queue.Clear();
    QCOMPARE(held.use_count(), 1); // what the work held has gone with it
    // What a later run might find: nothing.
    bool after = false;
    queue.Post([&after] { after = true; });
    QTRY_VERIFY_WITH_TIMEOUT(after, Bound);
    QCOMPARE(ran, 0);
}

QTEST_GUILESS_MAIN(tst_uithreadqueue)
#include "tst_uithreadqueue.moc"
