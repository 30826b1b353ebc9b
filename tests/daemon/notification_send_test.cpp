// The daemon's sending of a notification against the fake service, once its stop has begun.
#include <cstddef>
#include <string>
#include <vector>

#include "daemon/environments.h"
#include "daemon_exchange.h"
#include "monitoring/notification.h"
#include "support/stop_line_capture.h"

namespace ServiceTest {
namespace {

using NotificationSendTest = DaemonExchangeTest;

// A notification that fails once a stop has begun (an orderly one, or SIGTERM's handler, which
// ends the process next) goes with no later fire: the stop's line names it by its identifier, as
// not confirmed when the service took it and closed unanswered. One that fails before the stop is
// not named.
TEST_F(NotificationSendTest, OneThatFailsOnceTheStopHasBegunIsNamed)
{
    for (const bool orderly : {true, false}) {
        SCOPED_TRACE(orderly ? "orderly stop" : "SIGTERM");
        daemon_.agent.stop.Reset();
        daemon_.agent.terminating = false;
        fake->SetScript(R"({"replies": {"SendNotification": [{"close": true}]}})");
        const std::size_t sent = fake->RequestsFor("SendNotification").size();
        const NotificationEnvironment env = notification_environment(daemon_.context);
        const Notification notification(NotificationType::LOW_MEMORY, "3", NotificationPriority::Elevated, kComputer);
        std::string error;
        EXPECT_FALSE(env.send(notification, error));
        EXPECT_NE(error, "");
        EXPECT_EQ(Support::FlushStopLine(), std::vector<std::string>{});

        if (orderly)
            daemon_.agent.stop.Request();
        else
            daemon_.agent.terminating = true;
        EXPECT_FALSE(env.send(notification, error));
        const std::vector<std::string> items = Support::FlushStopLine();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].rfind("notification LOW_MEMORY_3 not confirmed: ", 0), 0u) << items[0];
        EXPECT_EQ(fake->RequestsFor("SendNotification").size(), sent + 2);
    }
}

}  // namespace
}  // namespace ServiceTest
