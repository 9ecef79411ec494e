#pragma once

namespace charging {

// Session and transaction notifications of the power boards, as the wallbox
// state daemon reports them for connector 1 of each board. `board` counts
// from 1. Called on the main-loop thread (and once per board at start-up).
class PowerBoardStatus {
public:
    virtual void transactionStarted(unsigned board) = 0;
    virtual void transactionEnded(unsigned board) = 0;
    virtual void chargingSessionStarted(unsigned board) = 0;
    virtual void chargingSessionEnded(unsigned board) = 0;

protected:
    ~PowerBoardStatus() = default;
};

}  // namespace charging
