// What the daemon core's tests share: a daemon of the test's own (support/daemon_context.h), a
// configuration file of its own in a temporary folder and a data source that answers what a test
// sets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "config/effective_settings.h"
#include "support/daemon_context.h"
#include "support/data_fakes.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace DaemonTest {

// Each test starts from a running daemon of its own with a configuration file of its own
// ("<config>" with an account token, debug, a computer name and a group), default settings in
// force, no data source and an empty log.
class DaemonFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteConfiguration(R"(<debug>true</debug><ComputerInformation Name="host-1" Group="Lab"/>)");
        Core::EffectiveSettings::Instance().ResetToConfiguration(AgentSettings{});
        Core::EffectiveSettings::Instance().SetGroupPolicySerial("");
        Support::ClearLog();
    }

    void TearDown() override
    {
        use_configuration(nullptr);
        store_.reset();
    }

    // Replaces the configuration file with these elements inside <config> and reads it.
    void WriteConfiguration(const std::string& elements)
    {
        {
            std::ofstream file(ConfigPath(), std::ios::trunc);
            file << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config><Account Token=\"token-1\"/>" << elements
                 << "</config>\n";
        }
        use_configuration(nullptr);
        store_ = std::make_unique<Core::Configuration>(agent_.utilFactory, ConfigPath());
        ASSERT_TRUE(store_->Read()) << (LogTexts().empty() ? "" : LogTexts().back());
        use_configuration(store_.get());
    }

    std::string ConfigPath() const { return folder_ / "config.xml"; }

    // Puts a data source in place with OS and system collectors, the others absent.
    Fake::OsAndSystem UseFakeDataSource()
    {
        auto source = std::make_unique<Fake::DataSource>();
        Fake::OsAndSystem fakes{*source};
        agent_.dataSource = std::move(source);
        return fakes;
    }

    static bool Logged(int priority, const std::string& text) { return Support::Logged(priority, text); }
    // The text of every line written, in order.
    static std::vector<std::string> LogTexts()
    {
        std::vector<std::string> texts;
        for (const Support::LogLine& line : Support::LoggedLines())
            texts.push_back(line.text);
        return texts;
    }

    Support::TestDaemon daemon_;
    Agent& agent_ = daemon_.agent;
    DaemonContext& context_ = daemon_.context;
    Support::TempFolder folder_;
    std::unique_ptr<Core::Configuration> store_;
};

}  // namespace DaemonTest
