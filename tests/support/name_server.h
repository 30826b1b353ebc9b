// A name server of the test's own, on a loopback address of its own at port 53 (127.53.x.y, from one
// the process id picks, so that runs side by side take others). It answers as resolvers behind a
// lossy link look once the first lookup of a name got through: the first query for each name and
// type and then never again; a name it knows is at 127.0.0.1 (an A record; no record of any other
// type), one it does not know does not exist. Or it answers nothing, as resolvers that are down or
// cut off look to the one asking.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace Support {

class NameServer {
public:
    enum class Answers { OncePerNameAndType, Never };

    // Answers at once; throws std::runtime_error when it cannot listen.
    explicit NameServer(std::vector<std::string> names, Answers answers = Answers::OncePerNameAndType);
    ~NameServer();
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    const std::string& Address() const { return address_; }
    // Queries that came so far, and of these those left unanswered.
    std::size_t Asked() const { return asked_.load(); }
    std::size_t Unanswered() const { return unanswered_.load(); }

private:
    void Serve();
    void Answer(const unsigned char* query, std::size_t size, const void* from, socklen_t fromSize);

    const std::set<std::string> names_;
    const Answers answers_;
    Util::UniqueFd socket_;
    Util::UniqueFd stop_;
    std::string address_;
    std::set<std::string> answered_;  // "<name> <type>", the serving thread's alone
    std::atomic<std::size_t> asked_{0};
    std::atomic<std::size_t> unanswered_{0};
    std::thread thread_;
};

}  // namespace Support
