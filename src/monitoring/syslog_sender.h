// Copies of notifications and status reports to a remote syslog server: bare text over UDP,
// a notification as one datagram, a report cut into numbered chunks.
#pragma once

#include <ctime>
#include <string>
#include <vector>

struct SyslogMessage {
    std::string computerName;
    std::string groupName;
    int facility = 3;
    int severity = 6;
    std::time_t time = 0;
    bool isNotification = false;
    std::string text;
};

// Text of a report chunk budgeted per datagram before the chunk is closed.
constexpr std::size_t kSyslogChunkBody = 768;

// Sends a notification's text as one datagram, or a report as chunks (the last chunk first);
// logs the outcome of each datagram.
void send_syslog_message(const std::string& server, int port, const SyslogMessage& message);

// A chunk: the header line (the title and a blank when there is one chunk, else the title,
// " - ", number "/" count), an empty line, then the body.
std::string format_syslog_chunk(std::size_t number, std::size_t count, const std::string& title,
                                const std::string& body);
// The chunks of a report, in order, numbered by how many were produced.
std::vector<std::string> make_syslog_report_chunks(const std::string& text);

// One datagram to the server's first IPv4 address: 0 when sent, -1 otherwise (logged).
int send_udp_message(const std::string& server, int port, const std::string& text);
