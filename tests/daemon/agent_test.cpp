#include "daemon/agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/background_threads.h"

namespace {

// Stages that record what was done to them; the one named by `failAt` refuses to start.
std::vector<Agent::Stage> RecordingStages(std::vector<std::string>& log, int count, int failAt = -1)
{
    std::vector<Agent::Stage> stages;
    for (int i = 0; i < count; ++i) {
        const std::string id = std::to_string(i);
        stages.emplace_back("recording")
            .Starts([&log, id, i, failAt] {
                log.push_back("start " + id);
                return i != failAt;
            })
            .Halts([&log, id] { log.push_back("halt " + id); })
            .Releases([&log, id] { log.push_back("release " + id); })
            .Abandons([&log, id] { log.push_back("abandon " + id); });
    }
    return stages;
}

class AgentStages : public ::testing::Test {
protected:
    Agent owner;
    std::vector<std::string> log;
};

TEST_F(AgentStages, AnEndWalksBackEveryHaltThenEveryRelease)
{
    ASSERT_EQ(owner.Start(RecordingStages(log, 3)), -1);
    EXPECT_FALSE(owner.stop.Requested());
    owner.Stop(0);
    EXPECT_TRUE(owner.stop.Requested());
    EXPECT_EQ(log, (std::vector<std::string>{"start 0", "start 1", "start 2", "halt 2", "halt 1", "halt 0", "release 2",
                                             "release 1", "release 0"}));
    // A second end finds nothing started.
    log.clear();
    owner.Stop(0);
    EXPECT_TRUE(log.empty());
}

TEST_F(AgentStages, AFailedStartStopsExactlyWhatWasStartedWithTheStatusTheStageGave)
{
    EXPECT_EQ(owner.Start(RecordingStages(log, 4, 2)), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"start 0", "start 1", "start 2", "halt 1", "halt 0", "release 1",
                                             "release 0"}));

    log.clear();
    std::vector<Agent::Stage> stages = RecordingStages(log, 2);
    stages.emplace_back("refuses with 0").Starts([&] {
        owner.failStatus = 0;
        return false;
    });
    EXPECT_EQ(owner.Start(std::move(stages)), 0);
    EXPECT_EQ(owner.stopStatus, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"start 0", "start 1", "halt 1", "halt 0", "release 1", "release 0"}));
}

// Ends the process with 7 when the abandon steps ran in reverse from the stage that gave up.
void AbandonFromTheSecondStage()
{
    std::vector<std::string> log;
    Agent owner;
    std::vector<Agent::Stage> stages = RecordingStages(log, 3);
    stages[1].halt = [&owner] { owner.Abandon(); };
    stages[0].abandon = [&log] {
        const std::vector<std::string> expected{"start 0", "start 1", "start 2", "halt 2", "abandon 2", "abandon 1"};
        std::_Exit(log == expected ? 7 : 8);
    };
    owner.Start(std::move(stages));
    owner.Stop(0);
}

TEST(AgentAbandon, WalksBackTheAbandonStepsOfWhatStartedAndEndsTheProcess)
{
    EXPECT_EXIT(AbandonFromTheSecondStage(), ::testing::ExitedWithCode(7), "");
}

// The bounded wait for the background threads is the first stage's halt and a thread outlives
// it; the stop begins with `status`, from a failed start-up or from an end after the start-up.
// The process ends with the give-up's status, or with 99 when it did not give up.
[[noreturn]] void GiveUpOnAHungThread(bool failStartUp, int status)
{
    Agent owner;
    std::vector<Agent::Stage> stages;
    stages.emplace_back("background threads").Halts([&owner] {
        owner.WaitForBackgroundThreads(std::chrono::milliseconds(100));
    });
    stages.emplace_back("hung thread").Starts([] {
        return Util::BackgroundThreads::Instance().Start([] {
            for (;;)
                ::pause();
        });
    });
    if (failStartUp) {
        stages.emplace_back("configuration").Starts([&owner, status] {
            owner.failStatus = status;
            return false;
        });
    }
    if (owner.Start(std::move(stages)) < 0)
        owner.Stop(status);
    std::_Exit(99);
}

TEST(AgentAbandon, TheGiveUpEndsTheProcessWithTheStatusTheStopBeganWith)
{
    const struct {
        const char* stop;
        bool failStartUp;
        int status;
    } cases[] = {
        {"a failed start-up", true, 1},
        {"the loop's end on an unreadable configuration", false, 1},
        {"an orderly end", false, 0},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(GiveUpOnAHungThread(c.failStartUp, c.status), ::testing::ExitedWithCode(c.status), "") << c.stop;
}

}  // namespace
