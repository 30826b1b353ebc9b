#include "service/traffic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <new>

#include "platform/full_io.h"

namespace Core {

namespace {

constexpr std::size_t kMaxName = 128;  // longer names are never secret ones

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool EndsWith(const std::string& text, const char* suffix)
{
    const std::string tail(suffix);
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The lower-case name without its prefix.
std::string LocalName(const std::string& name)
{
    const std::size_t colon = name.rfind(':');
    std::string local = colon == std::string::npos ? name : name.substr(colon + 1);
    for (char& c : local)
        c = Lower(c);
    return local;
}

bool IsSecretName(const std::string& local)
{
    return local == "jwt" || EndsWith(local, "password") || EndsWith(local, "token");
}

// Commands whose arguments carry a new password or token, by name or by number
// (CHANGE_PASSWORD 36, AD_RESET_USER_PASSWORD 63, CHANGE_TOKEN 315).
bool IsSecretCommand(const std::string& lowerText)
{
    std::size_t begin = 0;
    std::size_t end = lowerText.size();
    while (begin < end && IsSpace(lowerText[begin]))
        ++begin;
    while (end > begin && IsSpace(lowerText[end - 1]))
        --end;
    const std::string text = lowerText.substr(begin, end - begin);
    return text.find("password") != std::string::npos || text.find("token") != std::string::npos ||
           text == "36" || text == "63" || text == "315";
}

// Group policies carry third-party credentials in every form the service sends them.
bool IsPolicyPayload(const std::string& local)
{
    return local == "policyprotobytes" || local == "getgrouppolicybytesresult" || local == "xml" ||
           local == "getgrouppolicyxmlresult";
}

}  // namespace

void TrafficMask::Filter(const char* data, std::size_t size, std::string& out)
{
    for (std::size_t i = 0; i < size; ++i) {
        Put(data[i], inRequest_ ? held_ : out);
        if (requestDone_) {
            ReleaseRequest(out);
        } else if (inRequest_ && held_.size() > kMaxHeldRequest) {
            // Too long to wait for its command: its arguments are masked as secrets.
            sensitiveCommand_ = true;
            ReleaseRequest(out);
            inRequest_ = true;
            if (inArguments_)
                argumentsStart_ = 0;
        }
    }
}

void TrafficMask::ReleaseRequest(std::string& out)
{
    if (inArguments_ && sensitiveCommand_)
        arguments_.emplace_back(argumentsStart_, held_.size());
    std::size_t at = 0;
    if (sensitiveCommand_) {
        for (const auto& [begin, end] : arguments_) {
            out.append(held_, at, begin - at);
            out += kMask;
            at = end;
        }
    }
    out.append(held_, at, std::string::npos);
    held_.clear();
    arguments_.clear();
    inRequest_ = false;
    requestDone_ = false;
}

void TrafficMask::Put(char c, std::string& out)
{
    switch (state_) {
    case State::Text:
        out += c;
        if (inCommand_ && c != '<' && commandText_.size() < kMaxName)
            commandText_ += Lower(c);
        if (lineStart_) {
            headerName_.clear();
            inHeaderName_ = true;
            lineStart_ = false;
        }
        if (c == '\n') {
            lineStart_ = true;
            inHeaderName_ = false;
        } else if (c == '<') {
            inHeaderName_ = false;
            lastLt_ = out.size() - 1;
            state_ = State::Tag;
            tagName_.clear();
            endTag_ = false;
        } else if (inHeaderName_) {
            if (c == ':') {
                inHeaderName_ = false;
                if (headerName_ == "authorization" || headerName_ == "proxy-authorization") {
                    out += ' ';
                    out += kMask;
                    state_ = State::HeaderSecret;
                }
            } else if (c == '\r' || headerName_.size() >= kMaxName) {
                inHeaderName_ = false;
            } else {
                headerName_ += Lower(c);
            }
        }
        return;
    case State::HeaderSecret:
        if (c == '\r' || c == '\n') {
            out += c;
            lineStart_ = c == '\n';
            state_ = State::Text;
        }
        return;
    case State::Tag:
        out += c;
        if (tagName_.empty() && !endTag_ && c == '/') {
            endTag_ = true;
        } else if (IsSpace(c) || c == '>' || c == '/') {
            EndTagName(c, out);
        } else if (tagName_.size() < kMaxName) {
            tagName_ += c;
        }
        return;
    case State::TagRest:
        out += c;
        if (quote_) {
            if (c == quote_)
                quote_ = 0;
        } else if (c == '"' || c == '\'') {
            quote_ = c;
        } else if (c == '>') {
            if (previous_ == '/' || endTag_)
                state_ = State::Text;
            else
                OpenElement(out);
        }
        previous_ = c;
        return;
    case State::Secret:
        // Arguments held with their Request are kept until it is known whether they are secret.
        if (inArguments_)
            out += c;
        if (c == '<') {
            lastLt_ = out.size() - 1;
            state_ = State::SecretLt;
        }
        return;
    case State::SecretLt:
        if (c == '/') {
            out += inArguments_ ? "/" : "</";
            state_ = State::Tag;
            tagName_.clear();
            endTag_ = true;
        } else {
            if (inArguments_)
                out += c;
            if (c == '<')
                lastLt_ = out.size() - 1;
            else
                state_ = State::Secret;
        }
        return;
    }
}

void TrafficMask::EndTagName(char terminator, std::string& out)
{
    const std::string local = LocalName(tagName_);
    tagLocal_ = local;
    if (endTag_) {
        if (local == "profilesdataitem")
            inProfilesItem_ = false;
        if (local == "command" && inCommand_) {
            inCommand_ = false;
            sensitiveCommand_ = sensitiveCommand_ || IsSecretCommand(commandText_);
        }
        if (local == "arguments" && inArguments_ && inRequest_) {
            inArguments_ = false;
            arguments_.emplace_back(argumentsStart_, lastLt_);
        }
        if (local == "request" && inRequest_)
            requestDone_ = true;
    } else {
        if (local == "profilesdataitem")
            inProfilesItem_ = true;
        secretElement_ = IsSecretName(local) || IsPolicyPayload(local) || (local == "value" && inProfilesItem_) ||
                         (local == "arguments" && sensitiveCommand_ && !inRequest_);
        commandElement_ = local == "command";
    }
    if (terminator == '>') {
        if (endTag_)
            state_ = State::Text;
        else
            OpenElement(out);
        return;
    }
    state_ = State::TagRest;
    quote_ = 0;
    previous_ = terminator;
}

void TrafficMask::OpenElement(std::string& out)
{
    if (secretElement_) {
        out += kMask;
        state_ = State::Secret;
        return;
    }
    state_ = State::Text;
    if (commandElement_) {
        inCommand_ = true;
        commandText_.clear();
    }
    // The bytes of a Request are held from here until its end tag.
    if (tagLocal_ == "request" && !inRequest_) {
        inRequest_ = true;
        sensitiveCommand_ = false;
        inArguments_ = false;
    } else if (tagLocal_ == "arguments" && inRequest_) {
        // Read as raw text up to the next end tag, as a secret would be.
        inArguments_ = true;
        argumentsStart_ = out.size();
        state_ = State::Secret;
    }
}

namespace {

struct TrafficLog {
    int fd;
    TrafficMask mask;
    std::string masked;
};

ssize_t WriteTrafficLog(void* cookie, const char* data, std::size_t size)
{
    auto* log = static_cast<TrafficLog*>(cookie);
    log->masked.clear();
    log->mask.Filter(data, size, log->masked);
    if (Util::WriteAll(log->fd, log->masked).Failed())
        return -1;
    return static_cast<ssize_t>(size);
}

int CloseTrafficLog(void* cookie)
{
    auto* log = static_cast<TrafficLog*>(cookie);
    const int result = close(log->fd);
    delete log;
    return result;
}

}  // namespace

std::FILE* OpenTrafficLog(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return nullptr;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || fchmod(fd, S_IRUSR | S_IWUSR) != 0 ||
        (status.st_size >= kTrafficLogLimit && ftruncate(fd, 0) != 0)) {
        close(fd);
        return nullptr;
    }
    auto* log = new (std::nothrow) TrafficLog{fd, {}, {}};
    if (!log) {
        close(fd);
        return nullptr;
    }
    const cookie_io_functions_t functions{nullptr, WriteTrafficLog, nullptr, CloseTrafficLog};
    std::FILE* file = fopencookie(log, "w", functions);
    if (!file) {
        close(fd);
        delete log;
    }
    return file;
}

}  // namespace Core
