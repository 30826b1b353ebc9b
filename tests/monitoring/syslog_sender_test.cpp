// The remote syslog sender: report chunks, datagrams on a loopback socket, a real rsyslogd.
#include "monitoring/syslog_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/ports.h"

namespace {

std::string Lines(int count, std::size_t width, const std::string& separator = "\n")
{
    std::string text = "Title";
    for (int i = 0; i < count; ++i)
        text += separator + std::string(width, static_cast<char>('a' + i % 26));
    return text;
}

TEST(SyslogChunks, EdgeCases)
{
    // One chunk: title, blank, CRLF, CRLF, then the lines.
    std::string body;
    std::string report = "Status";
    for (int i = 0; i < 9; ++i) {
        report += "\nline" + std::to_string(i);
        body += "line" + std::to_string(i) + "\r\n";
    }
    EXPECT_EQ(make_syslog_report_chunks(report), (std::vector<std::string>{"Status \r\n\r\n" + body}));
    EXPECT_EQ(make_syslog_report_chunks("Only"), (std::vector<std::string>{"Only \r\n\r\n"}));
    EXPECT_EQ(make_syslog_report_chunks(""), (std::vector<std::string>{" \r\n\r\n"}));
    // Runs of separators are one; empty lines vanish.
    EXPECT_EQ(make_syslog_report_chunks("\r\nT\r\n\r\n\na\rb\n"), (std::vector<std::string>{"T \r\n\r\na\r\nb\r\n"}));

    // Lines of 60: a chunk closes after the line that follows a body over 768 characters.
    const std::vector<std::string> chunks = make_syslog_report_chunks(Lines(31, 60));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].rfind("Title - 1/3\r\n\r\n", 0), 0u);
    EXPECT_EQ(chunks[1].rfind("Title - 2/3\r\n\r\n", 0), 0u);
    EXPECT_EQ(chunks[2].rfind("Title - 3/3\r\n\r\n", 0), 0u);
    const auto lineCount = [](const std::string& chunk) {
        std::size_t count = 0;
        for (std::size_t at = chunk.find("\r\n"); at != std::string::npos; at = chunk.find("\r\n", at + 2))
            ++count;
        return count - 2;  // the header and the empty line
    };
    EXPECT_EQ(lineCount(chunks[0]), 14u);
    EXPECT_EQ(lineCount(chunks[1]), 14u);
    EXPECT_EQ(lineCount(chunks[2]), 3u);

    // Long lines make more chunks than length / 768; each is numbered by the count produced.
    const std::vector<std::string> wide = make_syslog_report_chunks(Lines(5, 2000));
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide[2].rfind("Title - 3/3\r\n", 0), 0u);
    EXPECT_EQ(format_syslog_chunk(2, 5, "T", "b\r\n"), "T - 2/5\r\n\r\nb\r\n");
}

class UdpReceiver {
public:
    UdpReceiver()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~UdpReceiver() { ::close(fd_); }
    int port() const { return port_; }
    // The next datagram; empty after the time-out.
    std::string Receive()
    {
        std::string buffer(65536, '\0');
        const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        return got < 0 ? std::string() : buffer.substr(0, static_cast<std::size_t>(got));
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(SyslogSender, NotificationIsOneDatagramOfBareText)
{
    UdpReceiver receiver;
    SyslogMessage message;
    message.isNotification = true;
    message.text = std::string(3000, 'n') + "\n";
    Support::ClearLog();
    send_syslog_message("127.0.0.1", receiver.port(), message);
    EXPECT_EQ(receiver.Receive(), message.text);
    EXPECT_TRUE(Support::Logged(LOG_DEBUG, "Syslog: notification sent successfully."));
}

TEST(SyslogSender, ReportChunksGoLastFirst)
{
    UdpReceiver receiver;
    SyslogMessage message;
    message.text = Lines(31, 60);
    send_syslog_message("localhost", receiver.port(), message);
    const std::vector<std::string> chunks = make_syslog_report_chunks(message.text);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(receiver.Receive(), chunks[2]);
    EXPECT_EQ(receiver.Receive(), chunks[1]);
    EXPECT_EQ(receiver.Receive(), chunks[0]);
}

TEST(SyslogSender, UnresolvableHostIsLogged)
{
    Support::ClearLog();
    SyslogMessage message;
    message.isNotification = true;
    message.text = "x";
    send_syslog_message("no-such-host.invalid", 514, message);
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Error resolving hostname"));
    EXPECT_TRUE(Support::Logged(LOG_ERR, "Syslog: an error occurred while sending the notification."));
    // An empty name goes the same way, after the debug line.
    Support::ClearLog();
    EXPECT_EQ(send_udp_message("", 514, "x"), -1);
    const std::vector<Support::LogLine> lines = Support::LoggedLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, LOG_DEBUG);
    EXPECT_EQ(lines[0].text, "Sending message to syslog server '', port '514': 'x'");
    EXPECT_EQ(lines[1].priority, LOG_ERR);
    EXPECT_EQ(lines[1].text, "Error resolving hostname");
}

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How a real rsyslogd files the bare datagram of a notification.
TEST(SyslogSender, RsyslogFilesTheNotification)
{
    if (::access("/usr/sbin/rsyslogd", X_OK) != 0)
        GTEST_SKIP() << "rsyslogd is not installed";
    const Support::TempFolder temp;
    const std::filesystem::path folder = temp.Path();
    const int port = Support::PortForAProgram(SOCK_DGRAM);
    const std::filesystem::path out = folder / "received.log";
    std::ofstream(folder / "rsyslog.conf")
        << "global(workDirectory=\"" << folder.string() << "\")\n"
        << "module(load=\"imudp\")\n"
        << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port << "\")\n"
        << "template(name=\"raw\" type=\"string\" string=\"%syslogfacility%.%syslogseverity%|%hostname%|%programname%|%msg%\\n\")\n"
        << "*.* action(type=\"omfile\" file=\"" << out.string() << "\" template=\"raw\")\n";
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const std::string conf = (folder / "rsyslog.conf").string();
        const std::string pid = (folder / "rsyslogd.pid").string();
        ::execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i", pid.c_str(), nullptr);
        ::_exit(127);
    }
    SyslogMessage message;
    message.isNotification = true;
    message.text = "The computer 'pc' in group 'g' is up and running\n";
    // rsyslogd needs a moment to bind: the datagram is repeated until it was filed.
    std::string filed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (filed.find("is up and running") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        send_syslog_message("127.0.0.1", port, message);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        filed = ReadAll(out);
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    // Without a header rsyslogd files it as user.notice and reads the first two words as the
    // host and the program name; the rest is the message.
    EXPECT_NE(filed.find("1.5|The|computer| 'pc' in group 'g' is up and running\n"), std::string::npos) << filed;
}

}  // namespace
