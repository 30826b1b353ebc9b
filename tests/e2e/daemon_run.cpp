#include "daemon_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/files.h"
#include "support/ports.h"
#include "support/wait.h"

namespace E2e {

namespace {

std::vector<char*> Argv(std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs a program with its output to a file, or to /dev/null; its exit status, or -1.
int Run(std::vector<std::string> arguments, const std::string& output = "/dev/null")
{
    std::vector<char*> argv = Argv(arguments);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the stop's warning line starts with, as the test's logger writes it.
constexpr char kStopLinePrefix[] = "warning vexholm: Stopping: ";

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit)
{
    // The daemon's work is looked at less often: many runs share the machine.
    return Support::WaitUntil(condition, limit, std::chrono::milliseconds(100));
}

void RootTest::SetUp()
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for mount namespaces";
}

void StopWith(DaemonRun& run, int signal, std::chrono::seconds limit)
{
    ASSERT_EQ(0, kill(run.CommandPid(), signal));
    EXPECT_EQ(0, run.WaitForExit(limit));
}

void StopOrderly(DaemonRun& run)
{
    StopWith(run, SIGINT);
    EXPECT_TRUE(run.WaitStopLogged()) << ReadFile(run.Work() + "/syslog");
}

std::string DaemonProgram()
{
    // Another build's daemon, for a side-by-side look at its answers (scripts/compare-answers).
    const char* other = std::getenv("VEXHOLM_DAEMON_PROGRAM");
    return other && *other ? other : VEXHOLM_DAEMON_PROGRAM;
}

std::string List(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}

std::string Json(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string ReadFile(const std::string& path)
{
    return Support::ReadText(path);
}

std::string PackedUpdate(const std::string& tree, const std::string& package)
{
    using Support::ShellQuoted;
    const std::string make = "tar -C " + ShellQuoted(tree) + " -cf - . | gzip > " + ShellQuoted(package);
    EXPECT_EQ(0, std::system(make.c_str()));
    const std::string sum = package + ".md5";
    EXPECT_EQ(0, std::system(("md5sum " + ShellQuoted(package) + " | cut -c1-32 > " + ShellQuoted(sum)).c_str()));
    std::string md5 = ReadFile(sum);
    md5.erase(md5.find_last_not_of('\n') + 1);
    return md5;
}

int FreePort()
{
    return Support::PortForAProgram();
}

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        const int error = errno;
        if (fd_ >= 0)
            ::close(fd_);
        throw std::system_error(error, std::generic_category(), "cannot hold a port");
    }
    number_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort()
{
    ::close(fd_);
}

std::string ServiceAddress(const DaemonRun& run)
{
    const std::string config = ReadFile(run.Work() + "/config.xml");
    const std::size_t start = config.find("CustomServerAddress=\"") + 21;
    return config.substr(start, config.find('"', start) - start);
}

void WriteFile(const std::string& path, const std::string& text)
{
    // Written aside and renamed, so that a reader never sees half of it.
    const std::string temporary = path + ".new";
    {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        stream << text;
        if (!stream.flush())
            throw std::runtime_error("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + temporary);
}

DaemonRun::DaemonRun(const std::string& serviceScript, std::chrono::seconds limit) : limit_(limit)
{
    const std::string pkiFolder = work_ + "/pki";
    std::filesystem::create_directory(pkiFolder);
    ServiceTest::FakeService::Options options;
    options.directory = work_;
    options.pki = ServiceTest::MakePki(pkiFolder, {kServiceHost});
    options.script = serviceScript;
    options.lifetimeSeconds = static_cast<int>(limit_.count()) + 30;
    options.asAnotherMachine = true;
    service_ = std::make_unique<ServiceTest::FakeService>(options);
    std::filesystem::copy_file(options.pki.caFile, work_ + "/ca.pem");
    WriteFile(work_ + "/hostnames", std::string(kServiceHost) + "\n");
}

DaemonRun::~DaemonRun()
{
    if (harness_ > 0 && !exitStatus_) {
        const std::string pid = ReadFile(work_ + "/command.pid");
        if (!pid.empty())
            kill(std::stoi(pid), SIGKILL);
        // A kept namespace ends when the harness is told to.
        kill(harness_, SIGTERM);
        if (!WaitForExit(std::chrono::seconds(20))) {
            kill(harness_, SIGKILL);
            waitpid(harness_, nullptr, 0);
        }
    }
    service_.reset();
}

void DaemonRun::SeedVarFile(const std::string& relativePath, const std::string& bytes)
{
    const std::filesystem::path path = std::filesystem::path(work_) / "var-vexholm" / relativePath;
    std::filesystem::create_directories(path.parent_path());
    WriteFile(path.string(), bytes);
}

void DaemonRun::WriteConfig(const std::string& group, const std::string& extraElements, bool debug)
{
    const std::string address =
        servicePort_ ? std::string(kServiceHost) + ":" + std::to_string(servicePort_) : service_->Address(kServiceHost);
    WriteFile(work_ + "/config.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n"
              "    <debug>" + std::string(debug ? "true" : "false") + "</debug>\n"
              "    <Account Username=\"e2e-operator\" Password=\"e2e-password\" UseCustomServer=\"true\" "
              "CustomServerAddress=\"" +
                  address +
                  "\"/>\n"
                  "    <ComputerInformation Name=\"e2e-host\" Group=\"" +
                  group + "\"/>\n" + extraElements + "</config>\n");
}

void DaemonRun::Start(const std::vector<std::string>& command)
{
    std::vector<std::string> arguments = {VEXHOLM_NAMESPACE_SCRIPT, "--timeout", std::to_string(limit_.count())};
    arguments.insert(arguments.end(), harnessOptions_.begin(), harnessOptions_.end());
    arguments.push_back(work_);
    arguments.insert(arguments.end(), command.begin(), command.end());
    std::vector<char*> argv = Argv(arguments);
    const std::string output = work_ + "/namespace.out";
    std::error_code error;
    std::filesystem::remove(work_ + "/command.pid", error);
    const pid_t parent = getpid();
    std::fflush(nullptr);
    harness_ = fork();
    if (harness_ < 0)
        throw std::runtime_error("fork failed");
    if (harness_ == 0) {
        // The namespace ends with the test, whatever way the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The namespace's own set-up (its mounts, its syslog listener, the test's setup script) may take
    // long on a busy machine: the test's waits count from the command's start.
    WaitUntil([&] { return !ReadFile(work_ + "/command.pid").empty() || WaitForExit(std::chrono::seconds(0)); },
              limit_);
}

void DaemonRun::StartForeground()
{
    Start({DaemonProgram(), "--no-daemonize"});
}

pid_t DaemonRun::CommandPid()
{
    std::string pid;
    WaitUntil(
        [&] {
            pid = ReadFile(work_ + "/command.pid");
            return !pid.empty() || exitStatus_ || WaitForExit(std::chrono::seconds(0));
        },
        limit_);
    if (pid.empty())
        throw std::runtime_error("the namespace did not start its command: " + ReadFile(work_ + "/namespace.out"));
    return std::stoi(pid);
}

std::optional<int> DaemonRun::WaitForExit(std::chrono::seconds limit)
{
    if (exitStatus_ || harness_ <= 0)
        return exitStatus_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(harness_, &status, WNOHANG);
        if (done == harness_) {
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitStatus_;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::optional<int> DaemonRun::WaitForCommandExit(std::chrono::seconds limit)
{
    std::string text;
    WaitUntil(
        [&] {
            text = ReadFile(work_ + "/exit-status");
            return !text.empty() || WaitForExit(std::chrono::seconds(0));
        },
        limit);
    if (text.empty())
        text = ReadFile(work_ + "/exit-status");
    if (text.empty())
        return std::nullopt;
    return std::stoi(text);
}

std::string DaemonRun::NamespacePath(const std::string& path) const
{
    // The harness script runs inside the namespace under the process id it was started with.
    return "/proc/" + std::to_string(harness_) + "/root" + path;
}

int DaemonRun::RunInside(const std::vector<std::string>& command)
{
    const char* path = getenv("PATH");
    // The harness shares the command's namespace and keeps it after the command ended (--keep-namespace).
    CommandPid();
    std::vector<std::string> arguments = {"nsenter", "--mount", "--target", std::to_string(harness_), "--", "env"};
    arguments.push_back("PATH=" + work_ + "/bin:" + (path ? path : "/usr/bin:/bin"));
    arguments.insert(arguments.end(), command.begin(), command.end());
    return Run(arguments, work_ + "/inside.out");
}

std::vector<std::string> DaemonRun::SyslogLines() const
{
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(work_ + "/syslog"));
    // A last line without its end is still being written.
    for (std::string line; std::getline(text, line) && !text.eof();)
        lines.push_back(line);
    return lines;
}

bool DaemonRun::Logged(const std::string& line) const
{
    for (const std::string& logged : SyslogLines()) {
        if (logged == line)
            return true;
    }
    return false;
}

bool DaemonRun::WaitLogged(const std::string& line) const
{
    return WaitUntil([&] { return Logged(line); }, std::chrono::seconds(60));
}

bool DaemonRun::WaitLoggedInOrder(const std::vector<std::string>& lines) const
{
    return WaitUntil(
        [&] {
            std::size_t found = 0;
            for (const std::string& logged : SyslogLines()) {
                if (found < lines.size() && logged == lines[found])
                    ++found;
            }
            return found == lines.size();
        },
        std::chrono::seconds(60));
}

bool DaemonRun::WaitHeldLockLogged(pid_t holder, const std::string& name) const
{
    const std::string refused =
        "err vexholm: Error acquiring unique lock. Another process may use the file. Code: 11, Resource temporarily "
        "unavailable";
    const std::string heldBy = "warning vexholm: The instance lock file /var/vexholm/vexholm.id is held by ";
    const std::string named = heldBy + "process " + std::to_string(holder) + " (" + name + ") of root's";
    const std::string unnamed = heldBy + "a process of root's, not named within ";
    bool late = false;
    const bool logged = WaitUntil(
        [&] {
            bool seen = false;
            for (const std::string& line : SyslogLines()) {
                if (line == refused)
                    seen = true;
                else if (seen && line == named)
                    return true;
                else if (seen && line.rfind(unnamed, 0) == 0)
                    return late = true;
            }
            return false;
        },
        std::chrono::seconds(60));
    if (late)
        std::cerr << "note: the lock's holder was not named within the search's bound\n";
    return logged;
}

std::vector<std::string> StopItems(const std::string& line)
{
    std::vector<std::string> items;
    if (line.rfind(kStopLinePrefix, 0) != 0)
        return items;
    for (std::size_t start = sizeof kStopLinePrefix - 1;;) {
        const std::size_t end = line.find("; ", start);
        items.push_back(line.substr(start, end - start));
        if (end == std::string::npos)
            return items;
        start = end + 2;
    }
}

std::vector<std::string> DaemonRun::StopLines() const
{
    std::vector<std::string> lines;
    for (const std::string& line : SyslogLines()) {
        if (line.rfind(kStopLinePrefix, 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

::testing::AssertionResult DaemonRun::StopNamed(const std::string& item) const
{
    return StopNamed([&item](const std::string& named) { return named == item; }, "\"" + item + "\"");
}

::testing::AssertionResult DaemonRun::StopNamed(const std::function<bool(const std::string&)>& names,
                                                const std::string& what) const
{
    const auto namedIn = [&names](const std::string& line) {
        const std::vector<std::string> items = StopItems(line);
        return std::any_of(items.begin(), items.end(), names);
    };
    std::vector<std::string> lines;
    WaitUntil(
        [&] {
            lines = StopLines();
            return std::any_of(lines.begin(), lines.end(), namedIn);
        },
        std::chrono::seconds(60));
    if (lines.size() == 1 && namedIn(lines.front()))
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << what << " is not named in the one stop line; " << lines.size() << " stop line(s):";
    for (const std::string& line : lines)
        failure << "\n  " << line;
    return failure;
}

bool DaemonRun::WaitStopLogged() const
{
    static const std::string finished = "debug vexholm: Application finished";
    static const std::string gaveUp = "background thread(s) still running; exiting";
    bool tookGiveUp = false;
    const bool ended = WaitUntil(
        [&] {
            for (const std::string& logged : SyslogLines()) {
                if (logged == finished)
                    return true;
                const bool endsWithGiveUp = logged.size() >= gaveUp.size()
                    && logged.compare(logged.size() - gaveUp.size(), gaveUp.size(), gaveUp) == 0;
                if (endsWithGiveUp)
                    return tookGiveUp = true;
            }
            return false;
        },
        std::chrono::seconds(60));
    if (tookGiveUp)
        std::cerr << "note: the stop ended with the bounded wait's give-up\n";
    return ended;
}

::testing::AssertionResult DaemonRun::WaitForAnswers(const std::function<bool()>& answered,
                                                    std::chrono::seconds limit)
{
    const std::vector<ServiceTest::RecordedRequest> before = Requests();
    const int afterSeq = before.empty() ? 0 : before.back().seq;
    const std::size_t afterLine = SyslogLines().size();
    static const std::string failed = "debug vexholm: Connection error:";
    std::vector<std::string> givenUp;
    const bool done = WaitUntil(
        [&] {
            if (answered())
                return true;
            for (const ServiceTest::RecordedRequest& request : Requests()) {
                if (request.seq > afterSeq && !request.error.empty())
                    givenUp.push_back("the service refused " + request.action + ": " + request.error);
            }
            const std::vector<std::string> lines = SyslogLines();
            for (std::size_t i = afterLine; i < lines.size(); ++i) {
                if (lines[i].rfind(failed, 0) == 0)
                    givenUp.push_back(lines[i]);
            }
            return !givenUp.empty();
        },
        limit);
    if (done && givenUp.empty())
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    if (givenUp.empty())
        failure << "the answers did not come within " << limit.count() << " s";
    for (const std::string& what : givenUp)
        failure << what << "\n";
    return failure;
}

std::vector<std::string> DaemonRun::Calls() const
{
    std::vector<std::string> calls;
    std::istringstream text(ReadFile(work_ + "/calls"));
    for (std::string line; std::getline(text, line);)
        calls.push_back(line);
    return calls;
}

std::vector<std::string> DaemonRun::Operations() const
{
    std::vector<std::string> operations;
    for (const ServiceTest::RecordedRequest& request : service_->Requests())
        operations.push_back(request.operation);
    return operations;
}

std::string DaemonRun::InsidePath(const std::string& path)
{
    return "/proc/" + std::to_string(CommandPid()) + "/root" + path;
}

SyslogReceiver::SyslogReceiver()
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    timeval timeout{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

SyslogReceiver::~SyslogReceiver()
{
    ::close(fd_);
}

bool SyslogReceiver::WaitFor(const std::string& text, std::chrono::seconds limit)
{
    return WaitUntil(
        [&] {
            std::string buffer(65536, '\0');
            const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
            return got >= 0 && buffer.substr(0, static_cast<std::size_t>(got)) == text;
        },
        limit);
}

}  // namespace E2e
