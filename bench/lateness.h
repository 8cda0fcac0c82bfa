#pragma once
// How responsive the thread that runs it stays: a 10 ms timer on it, and how late each of its
// ticks comes, in milliseconds.

#include <QElapsedTimer>
#include <QTimer>
#include <vector>

class TimerLateness {
public:
    TimerLateness()
    {
        FTick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&FTick, &QTimer::timeout, [this] {
            FLate.push_back(double(FSince.nsecsElapsed()) / 1e6 - IntervalMs);
            FSince.restart();
        });
    }
    void Start()
    {
        FSince.start();
        FTick.start(IntervalMs);
    }
    void Stop() { FTick.stop(); }
    const std::vector<double>& Milliseconds() const { return FLate; }

private:
    static constexpr int IntervalMs = 10;
    QTimer FTick;
    QElapsedTimer FSince;
    std::vector<double> FLate;
};
