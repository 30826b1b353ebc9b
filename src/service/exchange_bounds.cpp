#include "service/exchange_bounds.h"

#include <openssl/bio.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/stop_token.h"
#include "service/reply_guard.h"
#include "stdsoap2.h"

namespace Core {

namespace {

// The waits below are given to the runtime as microseconds in an int.
static_assert(kTransferTimeout > 0 && kTransferTimeout < 2000);

std::atomic<const Util::StopToken*> exchangeStop{nullptr};

// The handshake bounds of this thread's connect, if any.
thread_local HandshakeBounds* currentHandshake = nullptr;

// A time-out of the runtime (seconds when above 0, microseconds when below, none at 0) no
// longer than `left`.
int NoLongerThan(int timeout, ExchangeClock::duration left)
{
    using std::chrono::microseconds;
    const microseconds leftMicroseconds = std::max(std::chrono::ceil<microseconds>(left), microseconds(1));
    const microseconds given =
        timeout > 0 ? microseconds(std::chrono::seconds(timeout)) : microseconds(-static_cast<long long>(timeout));
    if (timeout != 0 && given <= leftMicroseconds)
        return timeout;
    return -static_cast<int>(leftMicroseconds.count());
}

// A time-out of the runtime as a duration; none (0) as the longest.
ExchangeClock::duration WaitOf(int timeout)
{
    if (timeout > 0)
        return std::chrono::seconds(timeout);
    if (timeout < 0)
        return std::chrono::microseconds(-static_cast<long long>(timeout));
    return ExchangeClock::duration::max();
}

enum class Readiness { Ready, Stopped, TimedOut };

// Waits until the socket is ready for `events`, the step's stop ends it or `until` has passed. A
// failed poll counts as ready: the operation that follows meets and reports the fault.
Readiness AwaitSocket(int socket, short events, const StepBounds& bounds, ExchangeClock::time_point until)
{
    for (;;) {
        if (bounds.Stopped())
            return Readiness::Stopped;
        // The stop's request may set an end (a result's grace): it is looked at again after it.
        const ExchangeClock::duration left = std::min(until, bounds.stop.End()) - ExchangeClock::now();
        if (left <= ExchangeClock::duration::zero())
            return bounds.Stopped() ? Readiness::Stopped : Readiness::TimedOut;
        const long long milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd fds[2] = {{socket, events, 0}, {bounds.stop.Event(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(milliseconds, INT_MAX)));
        if (ready < 0 && errno != EINTR)
            return Readiness::Ready;
        if (bounds.Stopped())
            return Readiness::Stopped;
        if (ready > 0 && fds[0].revents)
            return Readiness::Ready;
    }
}

// Makes a read or write of the connection fail as on a broken connection (nothing to retry).
long Fail(BIO* bio, int error)
{
    BIO_clear_retry_flags(bio);
    errno = error;
    return -1;
}

void OnTlsState(const SSL* ssl, int where, int)
{
    if ((where & SSL_CB_HANDSHAKE_START) && currentHandshake)
        currentHandshake->Begin(ssl);
}

}  // namespace

void NoteStop(struct soap& soap, int status)
{
    soap_set_sender_error(&soap, "Stopped", kStoppedText, status);
}

void EndExchangesOnStop(const Util::StopToken* token)
{
    exchangeStop = token;
}

const Util::StopToken* ExchangeStopToken()
{
    return exchangeStop.load();
}

bool ExchangeStop::Over() const
{
    if (!token || !token->Requested())
        return false;
    return carries == Carries::Nothing || ExchangeClock::now() >= token->GraceEnd();
}

ExchangeClock::time_point ExchangeStop::End() const
{
    if (!token || carries == Carries::Nothing)
        return ExchangeClock::time_point::max();
    return token->GraceEnd();
}

int ExchangeStop::Event() const
{
    return token && !token->Requested() ? token->Event() : -1;
}

ExchangeStop StopFor(Carries carries)
{
    return {exchangeStop.load(), carries};
}

int TimeoutWithinStop(int timeout, const ExchangeStop& stop)
{
    const ExchangeClock::time_point end = stop.End();
    if (end == ExchangeClock::time_point::max())
        return timeout;
    return NoLongerThan(timeout, end - ExchangeClock::now());
}

ExchangeClock::time_point StepBounds::End() const
{
    return std::min(deadline, stop.End());
}

CallBounds::CallBounds(struct soap& soap, const StepBounds& bounds, Way way)
    : soap_(soap),
      bounds_(bounds),
      sendTimeout_(soap.send_timeout),
      receiveTimeout_(soap.recv_timeout),
      transferTimeout_(soap.transfer_timeout),
      events_(way == Way::Send ? POLLOUT : POLLIN),
      wait_(WaitOf(way == Way::Send ? soap.send_timeout : soap.recv_timeout))
{
    soap.transfer_timeout = 0;
    open_ = Cut();
    if (!open_ || !soap.ssl)
        return;
    BIO* const bios[] = {SSL_get_rbio(soap.ssl), SSL_get_wbio(soap.ssl)};
    for (BIO* bio : bios) {
        if (!bio || (watched_[0].bio == bio))
            continue;
        Watched& watched = watched_[watched_[0].bio ? 1 : 0];
        watched.bio = bio;
        watched.callback = BIO_get_callback_ex(bio);
        watched.argument = BIO_get_callback_arg(bio);
        BIO_set_callback_ex(bio, OnOperation);
        BIO_set_callback_arg(bio, reinterpret_cast<char*>(this));
    }
}

CallBounds::~CallBounds()
{
    for (const Watched& watched : watched_) {
        if (!watched.bio)
            continue;
        BIO_set_callback_ex(watched.bio, watched.callback);
        BIO_set_callback_arg(watched.bio, watched.argument);
    }
    soap_.send_timeout = sendTimeout_;
    soap_.recv_timeout = receiveTimeout_;
    soap_.transfer_timeout = transferTimeout_;
}

// Cuts the runtime's waits to what is left of the step's time; false once nothing is, or the
// step's stop came.
bool CallBounds::Cut()
{
    if (bounds_.Stopped())
        return false;
    const ExchangeClock::duration left = bounds_.End() - ExchangeClock::now();
    if (left <= ExchangeClock::duration::zero())
        return false;
    soap_.send_timeout = NoLongerThan(sendTimeout_, left);
    soap_.recv_timeout = NoLongerThan(receiveTimeout_, left);
    return true;
}

void CallBounds::NoteFailure()
{
    if (bounds_.Stopped())
        NoteStop(soap_, SOAP_EOF);
}

// Before a read or write of the socket: 0 once the socket is ready for it (or at once, when the
// runtime does the waiting), else the error that the operation fails with.
int CallBounds::BeforeOperation(int socket, short events)
{
    if (!Cut())
        return bounds_.Stopped() ? ECANCELED : ETIMEDOUT;
    if (!waits_)
        return 0;
    const ExchangeClock::time_point now = ExchangeClock::now();
    const ExchangeClock::time_point until = wait_ < bounds_.deadline - now ? now + wait_ : bounds_.deadline;
    switch (AwaitSocket(socket, events, bounds_, until)) {
    case Readiness::Ready:
        return 0;
    case Readiness::Stopped:
        return ECANCELED;
    case Readiness::TimedOut:
        break;
    }
    return ETIMEDOUT;
}

bool CallBounds::AwaitPlainSocket()
{
    if (soap_.ssl || !soap_valid_socket(soap_.socket))
        return true;
    return BeforeOperation(soap_.socket, events_) == 0;
}

// Before each read and write of the connection: it waits for the socket (a write within a receive
// call, or a read within a send, as the call's other way does); past the bounds it fails.
long CallBounds::OnOperation(BIO* bio, int operation, const char*, std::size_t, int, long, int result, std::size_t*)
{
    if (operation != BIO_CB_READ && operation != BIO_CB_WRITE)
        return result;
    auto* bounds = reinterpret_cast<CallBounds*>(BIO_get_callback_arg(bio));
    if (!bounds)
        return result;
    const int error = bounds->BeforeOperation(static_cast<int>(BIO_get_fd(bio, nullptr)),
                                              operation == BIO_CB_READ ? POLLIN : POLLOUT);
    return error == 0 ? result : Fail(bio, error);
}

void WatchHandshakes(SSL_CTX* context)
{
    SSL_CTX_set_info_callback(context, OnTlsState);
}

HandshakeBounds::HandshakeBounds(struct soap& soap, std::function<StepBounds()> begin, const char* serverName)
    : soap_(soap), begin_(std::move(begin)), serverName_(serverName), outer_(currentHandshake)
{
    currentHandshake = this;
}

HandshakeBounds::~HandshakeBounds()
{
    currentHandshake = outer_;
    // The connection outlives the handshake: its reads and writes are no longer watched here.
    if (!soap_.ssl)
        return;
    BIO* const bios[] = {SSL_get_rbio(soap_.ssl), SSL_get_wbio(soap_.ssl)};
    for (BIO* bio : bios) {
        if (bio && BIO_get_callback_ex(bio) == OnOperation &&
            BIO_get_callback_arg(bio) == reinterpret_cast<char*>(this)) {
            BIO_set_callback_ex(bio, nullptr);
            BIO_set_callback_arg(bio, nullptr);
        }
    }
}

void HandshakeBounds::Begin(const SSL* ssl)
{
    if (ssl != soap_.ssl)
        return;
    bounds_ = begin_();
    // The runtime named the host it was given; the client's first message is not written yet.
    unnamed_ = serverName_ && SSL_set_tlsext_host_name(soap_.ssl, serverName_) != 1;
    BIO* const bios[] = {SSL_get_rbio(ssl), SSL_get_wbio(ssl)};
    for (BIO* bio : bios) {
        if (!bio || BIO_get_callback_ex(bio))
            continue;
        BIO_set_callback_ex(bio, OnOperation);
        BIO_set_callback_arg(bio, reinterpret_cast<char*>(this));
    }
}

// Before each read and write of the handshake. The runtime does the waiting (100 ms at a time,
// counting those without a byte against its connect time-out) and calls again after each wait.
long HandshakeBounds::OnOperation(BIO* bio, int operation, const char*, std::size_t, int, long, int result,
                                  std::size_t*)
{
    if (operation != BIO_CB_READ && operation != BIO_CB_WRITE)
        return result;
    auto* handshake = reinterpret_cast<HandshakeBounds*>(BIO_get_callback_arg(bio));
    if (!handshake)
        return result;
    if (handshake->unnamed_)
        return Fail(bio, EINVAL);
    if (handshake->bounds_.Stopped())
        return Fail(bio, ECANCELED);
    if (ExchangeClock::now() >= handshake->bounds_.End())
        return Fail(bio, handshake->bounds_.Stopped() ? ECANCELED : ETIMEDOUT);
    return result;
}

}  // namespace Core
