#include "fake_service/tiny_proxy.h"

#include "support/ports.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ServiceTest {

namespace {

constexpr char kProgram[] = "/usr/bin/tinyproxy";
constexpr char kReadyLine[] = "Accepting connections";
constexpr int kProxyStartTimeoutMs = 30000;

}  // namespace

bool TinyProxy::IsAvailable()
{
    return access(kProgram, X_OK) == 0;
}

TinyProxy::TinyProxy(const std::string& directory, const std::string& user, const std::string& password,
                     std::uint16_t connectPort)
    : port_(static_cast<std::uint16_t>(Support::PortForAProgram()))
{
    const std::string config = directory + "/tinyproxy.conf";
    {
        std::ofstream stream(config);
        stream << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
               << "ConnectPort " << connectPort << "\nLogLevel Info\n";
        if (!user.empty())
            stream << "BasicAuth " << user << " " << password << "\n";
    }
    std::vector<std::string> arguments = {kProgram, "-d", "-c", config};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        close(ends[0]);
        close(ends[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        dup2(ends[1], STDERR_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(ends[1]);
    output_ = ends[0];

    // tinyproxy logs to its standard error; it is ready once it says so.
    std::string log;
    pollfd ready{output_, POLLIN, 0};
    while (log.find(kReadyLine) == std::string::npos) {
        const int events = poll(&ready, 1, kProxyStartTimeoutMs);
        if (events < 0 && errno == EINTR)
            continue;
        char buffer[1024];
        const ssize_t count = events > 0 ? read(output_, buffer, sizeof buffer) : 0;
        if (count <= 0) {
            Stop();
            throw std::runtime_error("tinyproxy did not start: " + log);
        }
        log.append(buffer, static_cast<std::size_t>(count));
    }
    // Its later log lines must not fill the pipe and block it.
    drain_ = std::thread([fd = output_] {
        char buffer[1024];
        for (;;) {
            const ssize_t count = read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
        }
    });
}

TinyProxy::~TinyProxy()
{
    Stop();
}

void TinyProxy::Stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (drain_.joinable())
        drain_.join();
    if (output_ >= 0) {
        close(output_);
        output_ = -1;
    }
}

}  // namespace ServiceTest
