// Child processes of the tests: real tools run to their end, for checks against the host's own
// tools, and test code run in a forked child (in namespaces of its own, see sandbox.h).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/strings.h"

namespace Support {

struct ToolRun {
    int exitCode = -1;
    std::string output;
};

// Runs a program directly (no shell) to its end.
inline ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments)
{
    Util::ProcessFactory factory;
    const std::unique_ptr<Util::IProcess> run = factory.CreateProcess(program, arguments);
    if (!run)
        throw std::runtime_error("could not run " + program);
    return {run->GetExitCode(), run->GetOutput()};
}

// Runs a shell command to its end: its exit code (-1 when it could not start or did not exit)
// and its standard output.
inline ToolRun RunShell(const std::string& command) {
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The standard output of a shell command, whatever its exit code.
inline std::string ShellOutput(const std::string& command) { return RunShell(command).output; }

// Output of a shell command, trimmed; empty when it exits non-zero.
inline std::optional<std::string> Shell(const std::string& command) {
    ToolRun run = RunShell(command);
    if (run.exitCode != 0) return std::nullopt;
    return Util::Trim(run.output);
}

// The state letter of a process in /proc/PID/stat: R running, S sleeping, D waiting in the kernel,
// Z ended and not yet reaped; '?' once it is gone.
inline char ProcessState(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

struct ChildResult {
    enum Status { Done, Unsupported, Failed } status = Failed;
    std::string text;  // what the body returned, or why the setup failed
};

// setup returns an empty text when the child is ready, else the reason it is not; body's text goes
// back to the parent. The child never returns into the test framework.
inline ChildResult RunInChild(const std::function<std::string()>& setup, const std::function<std::string()>& body) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {ChildResult::Failed, "pipe failed"};
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == -1) {
        close(ends[0]);
        close(ends[1]);
        return {ChildResult::Failed, "fork failed"};
    }
    if (child == 0) {
        close(ends[0]);
        int code = 0;
        std::string text = setup();
        if (!text.empty()) {
            code = 3;
        } else {
            try {
                text = body();
            } catch (const std::exception& error) {
                text = std::string("exception: ") + error.what();
                code = 1;
            }
        }
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t written = write(ends[1], text.data() + done, text.size() - done);
            if (written <= 0) break;
            done += static_cast<std::size_t>(written);
        }
        _exit(code);
    }
    close(ends[1]);
    ChildResult result;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.text.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) result.status = ChildResult::Done;
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 3) result.status = ChildResult::Unsupported;
    return result;
}

}  // namespace Support
