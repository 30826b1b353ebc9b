// The fixture of the end-to-end updates with AutoUpdate on: the agent installed into the namespace
// with cmake --install and started as its unit starts it, packages of the built updater offered by
// the service, and the real updater, which starts the agent again after its copy by the daemon
// command (systemctl and service fail), so that the agents it starts run on in the namespace.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "support/files.h"

namespace E2e {

class AutoUpdateTest : public RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        if (IsSkipped())
            return;
        if (!std::filesystem::exists("/usr/lib/systemd") && !std::filesystem::exists("/lib/systemd"))
            GTEST_SKIP() << "the updater takes the systemd road only where systemd is installed";
        run.WriteConfig("Lab", "    <AutoUpdate>true</AutoUpdate>\n");
        // The agents the updater starts run on in the namespace, started by the daemon command.
        WriteFile(run.Work() + "/systemctl-exit", "1\n");
        WriteFile(run.Work() + "/service-exit", "1\n");
        run.AddHarnessOption("--overlay-sbin");
        run.AddHarnessOption("--service-standin");
        run.AddHarnessOption("--keep-namespace");
    }

    // A package of the built updater and a payload at the path given; its MD5. A file where the
    // payload's folder goes fails its copy.
    std::string Package(const std::string& name, const std::string& payload)
    {
        const std::string tree = run.Work() + "/tree-" + name;
        std::filesystem::create_directories(tree + "/usr/sbin");
        std::filesystem::create_directories(tree + std::filesystem::path(payload).parent_path().string());
        std::filesystem::copy_file(VEXHOLM_UPDATER_PROGRAM, tree + "/usr/sbin/vexholm-update");
        ::chmod((tree + "/usr/sbin/vexholm-update").c_str(), 0755);
        WriteFile(tree + payload, name + "\n");
        return PackedUpdate(tree, run.Work() + "/" + name + ".tar.gz");
    }

    // The CheckForUpdate result that offers the package.
    std::string Offer(const std::string& version, const std::string& name, const std::string& md5)
    {
        return R"({"ComputerType": 2, "CurrentVersion": ")" + version + R"(", "UpdateUrl": "https://)" +
            ServiceAddress(run) + "/" + name + R"(.tar.gz", "UpdateMD5": ")" + md5 + R"("})";
    }

    // Quick passes and the packages served by name.
    std::string Served(const std::vector<std::string>& names)
    {
        std::string files;
        for (const std::string& name : names)
            files += (files.empty() ? "\"/" : ", \"/") + name + ".tar.gz\": \"" + run.Work() + "/" + name + ".tar.gz\"";
        return R"("intervals": {"min": 1, "max": 2}, "files": {)" + files + "}";
    }

    // Installed as on a computer, then started as its unit starts it, `starts` times in turn: each
    // start writes its process id to daemon.pid. `first`, when given, is a shell command run before
    // the installation.
    void StartInstalled(int starts = 1, const std::string& first = "")
    {
        const std::string start =
            "sh -c 'echo $$ > " + run.Work() + "/daemon.pid && exec /usr/sbin/vexholm --no-daemonize'";
        run.Start({"sh", "-c",
                   (first.empty() ? "" : first + " && ") + "cmake --install " + Support::ShellQuoted(VEXHOLM_BUILD_DIR) +
                       " >/dev/null && for start in $(seq " + std::to_string(starts) + "); do " + start + "; done"});
    }

    std::size_t LinesStarting(const std::string& prefix) const
    {
        std::size_t lines = 0;
        for (const std::string& line : run.SyslogLines())
            lines += line.rfind(prefix, 0) == 0;
        return lines;
    }

    std::vector<std::string> Downloads() const
    {
        std::vector<std::string> paths;
        for (const ServiceTest::RecordedRequest& request : run.RequestsFor("GET"))
            paths.push_back(request.path);
        return paths;
    }

    // The agent works: it registers pass after pass, here ten more times. An agent stopped and
    // started by a loop of updates registers hardly ever.
    bool RegistersOn() const
    {
        const std::size_t registrations = run.RequestsFor("RegisterOnline").size();
        return WaitUntil([&] { return run.RequestsFor("RegisterOnline").size() >= registrations + 10; },
                         std::chrono::seconds(120));
    }

    std::string Syslog() const { return ReadFile(run.Work() + "/syslog"); }

    DaemonRun run{"{}"};
};

}  // namespace E2e
