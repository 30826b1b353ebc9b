#include "service/reply_guard.h"

#include <sys/socket.h>

#include <new>

#include "stdsoap2.h"

namespace Core {

namespace {

// Time-outs of one exchange, in seconds.
constexpr int kConnectTimeout = 30;
constexpr int kSendTimeout = 15;
constexpr int kReceiveTimeout = 30;

// Limits on what a reply may make the reader build.
constexpr ULONG64 kMaxReplyBytes = 16 * 1024 * 1024;
constexpr unsigned kMaxXmlDepth = 100;

const char kReplyGuardId[] = "vexholm-reply-guard";

struct ReplyGuardData {
    AttributeGuard guard;
    int (*fprepareinitrecv)(struct soap*) = nullptr;
    int (*fpreparerecv)(struct soap*, const char*, std::size_t) = nullptr;
    int (*fparsehdr)(struct soap*, const char*, const char*) = nullptr;
};

ReplyGuardData* LookupGuard(struct soap* soap)
{
    return static_cast<ReplyGuardData*>(soap_lookup_plugin(soap, kReplyGuardId));
}

int StartMessage(struct soap* soap)
{
    ReplyGuardData* data = LookupGuard(soap);
    if (!data)
        return SOAP_PLUGIN_ERROR;
    data->guard.Reset();
    return data->fprepareinitrecv ? data->fprepareinitrecv(soap) : SOAP_OK;
}

int CheckBytes(struct soap* soap, const char* bytes, std::size_t size)
{
    ReplyGuardData* data = LookupGuard(soap);
    if (!data)
        return SOAP_PLUGIN_ERROR;
    if (!data->guard.Feed(bytes, size)) {
        soap_set_receiver_error(soap, "Reply refused", "An element of the reply carries too many attributes",
                                SOAP_LENGTH);
        return SOAP_LENGTH;
    }
    return data->fpreparerecv ? data->fpreparerecv(soap, bytes, size) : SOAP_OK;
}

// A Content-Length is digits only (trailing blanks aside) and within the reply bound: the runtime
// would take "-99" as a length near 2^64 and size a buffer from it.
bool ContentLengthAllowed(const char* value)
{
    ULONG64 length = 0;
    const char* at = value;
    for (; *at >= '0' && *at <= '9'; ++at) {
        length = length * 10 + static_cast<ULONG64>(*at - '0');
        if (length > kMaxReplyBytes)
            return false;
    }
    if (at == value)
        return false;
    while (*at == ' ' || *at == '\t')
        ++at;
    return *at == '\0';
}

int CheckHeader(struct soap* soap, const char* key, const char* value)
{
    ReplyGuardData* data = LookupGuard(soap);
    if (!data)
        return SOAP_PLUGIN_ERROR;
    // Matched as the runtime matches it (any character stands in for the '-').
    if (key && value && soap_tag_cmp(key, "Content-Length") == 0 && !ContentLengthAllowed(value)) {
        soap_set_receiver_error(soap, "Reply refused", "The reply's Content-Length is malformed or too large",
                                SOAP_LENGTH);
        return SOAP_LENGTH;
    }
    return data->fparsehdr ? data->fparsehdr(soap, key, value) : SOAP_OK;
}

void DeleteGuard(struct soap*, struct soap_plugin* plugin)
{
    delete static_cast<ReplyGuardData*>(plugin->data);
}

int InstallGuard(struct soap* soap, struct soap_plugin* plugin, void*)
{
    auto* data = new (std::nothrow) ReplyGuardData;
    if (!data)
        return SOAP_EOM;
    plugin->id = kReplyGuardId;
    plugin->data = data;
    plugin->fcopy = nullptr;
    plugin->fdelete = DeleteGuard;
    data->fprepareinitrecv = soap->fprepareinitrecv;
    data->fpreparerecv = soap->fpreparerecv;
    data->fparsehdr = soap->fparsehdr;
    soap->fprepareinitrecv = StartMessage;
    soap->fpreparerecv = CheckBytes;
    soap->fparsehdr = CheckHeader;
    return SOAP_OK;
}

// Every element that the reader does not expect is skipped, mustUnderstand or not.
int IgnoreUnknownElement(struct soap*, const char*)
{
    return SOAP_OK;
}

}  // namespace

bool AttributeGuard::Feed(const char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size && !refused_; ++i) {
        const char c = data[i];
        switch (state_) {
        case State::Text:
            if (c == '<')
                state_ = State::TagStart;
            break;
        case State::TagStart:
            // End tags, declarations, comments and processing instructions carry no attributes.
            if (c == '/' || c == '!' || c == '?') {
                state_ = State::Skip;
            } else {
                state_ = c == '>' ? State::Text : State::Tag;
                count_ = 0;
            }
            break;
        case State::Tag:
            if (c == '"' || c == '\'') {
                quote_ = c;
                state_ = State::Quoted;
            } else if (c == '=') {
                refused_ = ++count_ > max_;
            } else if (c == '>') {
                state_ = State::Text;
            }
            break;
        case State::Quoted:
            if (c == quote_)
                state_ = State::Tag;
            break;
        case State::Skip:
            if (c == '>')
                state_ = State::Text;
            break;
        }
    }
    return !refused_;
}

void AttributeGuard::Reset()
{
    state_ = State::Text;
    quote_ = 0;
    count_ = 0;
    refused_ = false;
}

int RegisterReplyGuard(struct soap* soap)
{
    return soap_register_plugin_arg(soap, InstallGuard, nullptr);
}

void ApplyReplyLimits(struct soap* soap)
{
    soap->recv_timeout = kReceiveTimeout;
    soap->send_timeout = kSendTimeout;
    soap->connect_timeout = kConnectTimeout;
    soap->transfer_timeout = kTransferTimeout;
    soap->recv_maxlength = kMaxReplyBytes;
    soap->maxlevel = kMaxXmlDepth;
    soap->fignore = IgnoreUnknownElement;
    // The service sends plain trees: ids and references in a reply are not resolved.
    soap_set_imode(soap, SOAP_XML_TREE);
    soap->socket_flags = MSG_NOSIGNAL;  // a peer that closes early is an error, not SIGPIPE
    // Nothing is ever read from or written to the standard streams.
    soap->sendfd = -1;
    soap->recvfd = -1;
    RegisterReplyGuard(soap);
}

}  // namespace Core
