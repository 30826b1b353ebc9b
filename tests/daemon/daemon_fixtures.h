// What the daemon core's tests share: a configuration file of their own in a temporary folder,
// a data source that answers what a test sets, and the daemon's process-wide state put back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/effective_settings.h"
#include "support/files.h"
#include "daemon/daemon_state.h"
#include "support/log_capture.h"
#include "support/data_fakes.h"

namespace DaemonTest {

// Each test starts from a running daemon with a configuration file of its own ("<config>" with
// an account token, debug, a computer name and a group), default settings in force, no data source and an empty log.
class DaemonFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteConfiguration(R"(<debug>true</debug><ComputerInformation Name="host-1" Group="Lab"/>)");
        Core::EffectiveSettings::Instance().ResetToConfiguration(AgentSettings{});
        Core::EffectiveSettings::Instance().SetGroupPolicySerial("");
        stop_token.Reset();
        stop_token.Start();
        registration_key.clear();
        last_registration_time = 0;
        min_refresh_interval = 5;
        max_refresh_interval = 15;
        computer_identifier.set("11111111-2222-3333-4444-555555555555");
        Support::ClearLog();
    }

    void TearDown() override
    {
        stop_token.Request();
        stop_token.Reset();
        data_source.reset();
        device_identity_store.reset();
        use_configuration(nullptr);
        store_.reset();
        usage_figures.Clear();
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
        store_ = std::make_unique<Core::Configuration>(util_factory, ConfigPath());
        ASSERT_TRUE(store_->Read()) << (LogTexts().empty() ? "" : LogTexts().back());
        use_configuration(store_.get());
    }

    std::string ConfigPath() const { return folder_ / "config.xml"; }

    // Puts a data source in place with OS and system collectors, the others absent.
    Fake::OsAndSystem UseFakeDataSource()
    {
        auto source = std::make_unique<Fake::DataSource>();
        Fake::OsAndSystem fakes{*source};
        data_source = std::move(source);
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

    Support::TempFolder folder_;
    std::unique_ptr<Core::Configuration> store_;
};

}  // namespace DaemonTest
