// The daemon's code against the fake service: a daemon of the test's own (support/daemon_context.h)
// whose requests go to the fake through the context's connections, with the test identifier.
#pragma once

#include "support/daemon_context.h"
#include "support/exchange_support.h"

namespace ServiceTest {

class DaemonExchangeTest : public ExchangeTest {
protected:
    void SetUp() override
    {
        ExchangeTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        daemon_.context.connect = [this] { return Connect(); };
        daemon_.agent.registration.identifier.set(kComputer);
    }

    Support::TestDaemon daemon_;
};

}  // namespace ServiceTest
