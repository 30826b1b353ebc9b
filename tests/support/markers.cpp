#include "support/markers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/child_process.h"

extern char** environ;

namespace Support {

std::string UniqueSleepSeconds()
{
    static std::atomic<unsigned> counter{0};
    char pid[16];
    std::snprintf(pid, sizeof pid, "%07d", static_cast<int>(::getpid()));
    return std::string("600.") + pid + std::to_string(++counter);
}

bool CommandRuns(const std::string& commandLine)
{
    // pgrep -x -f matches the whole command line as an extended regular expression.
    std::string pattern;
    for (const char c : commandLine) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            pattern += '\\';
        pattern += c;
    }
    std::string program = "pgrep", exact = "-x", full = "-f";
    std::vector<char*> argv = {program.data(), exact.data(), full.data(), pattern.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int error = posix_spawnp(&child, "pgrep", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int SleepCount(const std::string& marker)
{
    return std::atoi(ShellOutput("pgrep -c -f '^sleep " + marker + "'").c_str());
}

}  // namespace Support
