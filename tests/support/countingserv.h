#pragma once
// A message listener whose connection copies count themselves, so that tests can see each one
// released.

#include "NMMSG.h"

#include <atomic>
#include <memory>

class CountingServ : public TNMMSGServ {
public:
    explicit CountingServ(TComponent* Owner) : TNMMSGServ(Owner), FCopy(Owner != nullptr)
    {
        if (FCopy)
            ++Alive;
    }
    ~CountingServ() override
    {
        ShutDown();
        if (FCopy)
            --Alive;
    }
    // The copies alive, of every CountingServ.
    static inline std::atomic<int> Alive{0};

protected:
    std::shared_ptr<TNMGeneralServer> MakeConnectionCopy() override
    {
        return std::make_shared<CountingServ>(this);
    }

private:
    bool FCopy;
};
