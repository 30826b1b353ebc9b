// Raw SOAP traffic logs with the secrets masked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace Core {

// A log that has reached this size is emptied when it is opened.
inline constexpr std::int64_t kTrafficLogLimit = 1048576;

// Replaces secrets in a byte stream by a fixed mask: the text of elements named password,
// *Password, *Token or Jwt (any prefix), the arguments of commands that carry a password or
// token (named or numbered, Arguments before or after Command: a Request element is held back
// until it is complete, up to kMaxHeldRequest bytes, past which its arguments are masked
// whatever the command), group-policy payloads (policy bytes, policy XML, profile values), and
// the value of Authorization and Proxy-Authorization header lines. The stream may be cut
// anywhere.
class TrafficMask {
public:
    static constexpr const char* kMask = "********";
    static constexpr std::size_t kMaxHeldRequest = 64 * 1024;

    // Appends the masked form of the bytes to out.
    void Filter(const char* data, std::size_t size, std::string& out);

private:
    enum class State { Text, Tag, TagRest, Secret, SecretLt, HeaderSecret };

    void Put(char c, std::string& out);
    void EndTagName(char terminator, std::string& out);
    void OpenElement(std::string& out);
    // Moves the held Request bytes to out, its arguments masked when they carry a secret.
    void ReleaseRequest(std::string& out);

    State state_ = State::Text;
    std::string tagName_;
    bool endTag_ = false;
    bool secretElement_ = false;
    bool commandElement_ = false;
    char quote_ = 0;
    char previous_ = 0;
    bool lineStart_ = true;
    bool inHeaderName_ = false;
    std::string headerName_;
    bool inCommand_ = false;
    std::string commandText_;
    bool sensitiveCommand_ = false;
    bool inProfilesItem_ = false;
    std::string tagLocal_;
    // A Request element being held: its bytes, where '<' last was, and its arguments' ranges.
    bool inRequest_ = false;
    bool requestDone_ = false;
    std::string held_;
    std::size_t lastLt_ = 0;
    bool inArguments_ = false;
    std::size_t argumentsStart_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> arguments_;
};

// Opens a traffic log for appending through a TrafficMask: created with mode 0600, never
// through a symbolic link, only a regular file, emptied first when it holds kTrafficLogLimit
// bytes or more. Null when any of that fails.
std::FILE* OpenTrafficLog(const std::string& path);

}  // namespace Core
