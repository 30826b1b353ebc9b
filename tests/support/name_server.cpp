#include "support/name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <iterator>
#include <stdexcept>

namespace Support {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr unsigned kTypeA = 1;
constexpr unsigned char kNameDoesNotExist = 3;

unsigned Read16(const unsigned char* bytes)
{
    return (static_cast<unsigned>(bytes[0]) << 8) | bytes[1];
}

}  // namespace

NameServer::NameServer(std::vector<std::string> names, Answers answers)
    : names_(names.begin(), names.end()),
      answers_(answers),
      socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
      stop_(::eventfd(0, EFD_CLOEXEC))
{
    if (socket_.Get() < 0 || stop_.Get() < 0)
        throw std::runtime_error("no socket for the name server");
    const unsigned start = static_cast<unsigned>(::getpid());
    for (unsigned i = 0; i < 0x10000 && address_.empty(); ++i) {
        const unsigned host = (start + i) & 0xffff;
        if ((host & 0xff) == 0 || (host & 0xff) == 0xff)
            continue;
        const std::string candidate = "127.53." + std::to_string(host >> 8) + "." + std::to_string(host & 0xff);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        ::inet_pton(AF_INET, candidate.c_str(), &address.sin_addr);
        if (::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            address_ = candidate;
    }
    if (address_.empty())
        throw std::runtime_error("no loopback address free at port 53");
    thread_ = std::thread([this] { Serve(); });
}

NameServer::~NameServer()
{
    const std::uint64_t one = 1;
    if (::write(stop_.Get(), &one, sizeof one) != sizeof one)
        std::terminate();
    thread_.join();
}

void NameServer::Serve()
{
    for (;;) {
        pollfd fds[2] = {{socket_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents)
            return;
        unsigned char query[512];
        sockaddr_storage from = {};
        socklen_t fromSize = sizeof from;
        const ssize_t got =
            ::recvfrom(socket_.Get(), query, sizeof query, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (got < 0)
            continue;
        ++asked_;
        if (answers_ == Answers::Never)
            ++unanswered_;
        else
            Answer(query, static_cast<std::size_t>(got), &from, fromSize);
    }
}

// Answers the query unless its name and type were answered before (or it asks other than one name).
void NameServer::Answer(const unsigned char* query, std::size_t size, const void* from, socklen_t fromSize)
{
    std::string name;
    std::size_t at = kHeaderSize;
    while (at < size && query[at] != 0 && query[at] < 64 && at + 1 + query[at] < size) {
        if (!name.empty())
            name += '.';
        for (std::size_t i = 1; i <= query[at]; ++i)
            name += static_cast<char>(std::tolower(query[at + i]));
        at += 1 + query[at];
    }
    // The name's end, its type and its class.
    const std::size_t questionEnd = at + 5;
    if (size < kHeaderSize || Read16(query + 4) != 1 || questionEnd > size || query[at] != 0) {
        ++unanswered_;
        return;
    }
    const unsigned type = Read16(query + at + 1);
    if (!answered_.insert(name + " " + std::to_string(type)).second) {
        ++unanswered_;
        return;
    }
    const bool known = names_.count(name) != 0;
    const bool address = known && type == kTypeA;
    std::vector<unsigned char> reply(query, query + questionEnd);
    reply[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x01));  // a reply; recursion as asked
    reply[3] = static_cast<unsigned char>(0x80 | (known ? 0 : kNameDoesNotExist));  // recursion available
    std::fill(reply.begin() + 6, reply.begin() + kHeaderSize, 0);
    reply[7] = address ? 1 : 0;
    if (address) {
        // The name asked (a pointer to the question's), A, IN, no time to live, 127.0.0.1.
        const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
        reply.insert(reply.end(), std::begin(record), std::end(record));
    }
    ::sendto(socket_.Get(), reply.data(), reply.size(), 0, static_cast<const sockaddr*>(from), fromSize);
}

}  // namespace Support
