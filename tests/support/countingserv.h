#pragma once
// A message listener whose connection copies count themselves, so that tests can see each one
// released.

#include "NMMSG.h"

#include <atomic>
#include <memory>

class CountingServ : public TNMMSGServ {
public:
    // Made by MakeListener<CountingServ>().
    explicit CountingServ(TComponent* Owner) : TNMMSGServ(Owner), FIsCopy(Owner != nullptr)
    {
        if (FIsCopy)
            ++Alive;
    }
    // The copies alive, of every CountingServ.
    static inline std::atomic<int> Alive{0};

protected:
    ~CountingServ() override
    {
        if (FIsCopy)
            --Alive;
    }
    std::shared_ptr<TNMGeneralServer> MakeConnectionCopy() override
    {
        return NewConnectionCopy<CountingServ>();
    }

private:
    bool FIsCopy;
};
