// Limits on what a reply of the service may cost before and while the SOAP runtime reads it:
// the time of one exchange, the bytes (the announced length included), the depth, and the
// attributes of one element (the runtime's attribute and namespace handling grows with their
// square).
#pragma once

#include <cstddef>

struct soap;

namespace Core {

// Seconds each step of an exchange may take as a whole (a proxy's CONNECT and its answer, the
// TLS handshake, the request, the reply; besides the time-outs of each connect, send and
// receive), so a peer that trickles bytes cannot hold an exchange. The transport watch
// (service/kept_connection.h) measures it on the monotonic clock.
inline constexpr int kTransferTimeout = 60;
// Attributes, namespace declarations included, that one element of a reply may carry.
inline constexpr std::size_t kMaxAttributesPerElement = 64;

// Counts the attributes of each start tag in a byte stream that may be cut anywhere.
class AttributeGuard {
public:
    explicit AttributeGuard(std::size_t maxAttributes = kMaxAttributesPerElement) : max_(maxAttributes) {}

    // False, from then on, once one element carried more attributes than the bound.
    bool Feed(const char* data, std::size_t size);
    bool Refused() const { return refused_; }
    void Reset();

private:
    enum class State { Text, TagStart, Tag, Quoted, Skip };

    std::size_t max_;
    State state_ = State::Text;
    char quote_ = 0;
    std::size_t count_ = 0;
    bool refused_ = false;
};

// Registers a plug-in that runs an AttributeGuard over each received message (after the
// transport has decoded it, before the parser sees it) and fails the exchange with SOAP_LENGTH
// once it refuses, or once a Content-Length is not plain digits within the reply bound.
// SOAP_OK, or the registration's error.
int RegisterReplyGuard(struct soap* soap);

// The limits every service exchange runs with: time-outs, reply size and depth, unknown
// elements skipped, ids and references left unresolved, no SIGPIPE, no standard streams, and
// the reply guard.
void ApplyReplyLimits(struct soap* soap);

}  // namespace Core
