#include "monitoring/syslog_sender.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

namespace {

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ != -1)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct AddressList {
    addrinfo* list = nullptr;
    ~AddressList()
    {
        if (list)
            freeaddrinfo(list);
    }
};

// Lines split at carriage returns and line feeds; a run of them is one separator.
std::vector<std::string> split_report_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!line.empty())
                lines.push_back(std::move(line));
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    return lines;
}

}  // namespace

std::string format_syslog_chunk(std::size_t number, std::size_t count, const std::string& title,
                                const std::string& body)
{
    std::string chunk = title;
    if (count == 1)
        chunk += " \r\n";
    else
        chunk += " - " + std::to_string(number) + "/" + std::to_string(count) + "\r\n";
    chunk += "\r\n";
    chunk += body;
    return chunk;
}

std::vector<std::string> make_syslog_report_chunks(const std::string& text)
{
    const std::vector<std::string> lines = split_report_lines(text);
    const std::string title = lines.empty() ? std::string() : lines.front();
    std::vector<std::string> bodies;
    std::string body;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const bool full = body.size() > kSyslogChunkBody;
        body += lines[i];
        body += "\r\n";
        if (full) {
            bodies.push_back(std::move(body));
            body.clear();
        }
    }
    bodies.push_back(std::move(body));
    std::vector<std::string> chunks;
    chunks.reserve(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i)
        chunks.push_back(format_syslog_chunk(i + 1, bodies.size(), title, bodies[i]));
    return chunks;
}

int send_udp_message(const std::string& server, int port, const std::string& text)
{
    syslog(LOG_DEBUG, "Sending message to syslog server '%s', port '%d': '%s'", server.c_str(), port, text.c_str());
    // No name resolves.
    if (server.empty() || port <= 0 || port > 65535) {
        syslog(LOG_ERR, "Error resolving hostname");
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    AddressList addresses;
    const std::string service = std::to_string(port);
    if (getaddrinfo(server.c_str(), service.c_str(), &hints, &addresses.list) != 0 || !addresses.list) {
        syslog(LOG_ERR, "Error resolving hostname");
        return -1;
    }
    const Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (socket.get() == -1) {
        syslog(LOG_ERR, "Error create socket()");
        return -1;
    }
    const addrinfo* first = addresses.list;
    const ssize_t sent = ::sendto(socket.get(), text.data(), text.size(), MSG_NOSIGNAL, first->ai_addr,
                                  first->ai_addrlen);
    return sent < 0 ? -1 : 0;
}

void send_syslog_message(const std::string& server, int port, const SyslogMessage& message)
{
    if (message.isNotification) {
        if (send_udp_message(server, port, message.text) == 0)
            syslog(LOG_DEBUG, "Syslog: notification sent successfully.");
        else
            syslog(LOG_ERR, "Syslog: an error occurred while sending the notification.");
        return;
    }
    const std::vector<std::string> chunks = make_syslog_report_chunks(message.text);
    for (auto chunk = chunks.rbegin(); chunk != chunks.rend(); ++chunk) {
        if (send_udp_message(server, port, *chunk) == 0)
            syslog(LOG_DEBUG, "Syslog: reporting completed successfully.");
        else
            syslog(LOG_ERR, "Syslog: an error occurred while sending the report.");
    }
}
