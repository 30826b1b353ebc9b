// The bounds of the steps of an exchange with the service, on the monotonic clock. Connecting
// ends within the runtime's connect time-out; a proxy's CONNECT and its answer, the TLS handshake,
// the request and the reply each end within kTransferTimeout of where they start, and each wait
// for the socket within a step also within the runtime's own time-out of that wait.
//
// A stop treats an exchange by what it carries. One that carries nothing (a registration, a
// fetch) ends at once when the stop is requested, whichever step it is in (the name lookup and the
// connect as service/connect_wakes.h wakes them), and one that would start after the request fails
// at once. One that carries a result (an answer, a notification, a
// report) may finish until the stop's grace ends (Util::StopToken::GraceEnd), also when it starts
// after the request; then it is cut in whichever step it is in, and one that would start later
// fails at once.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>

struct soap;

namespace Util {
class StopToken;
}

namespace Core {

using ExchangeClock = std::chrono::steady_clock;

// What an exchange carries, which decides how a stop ends it (above).
enum class Carries : int { Nothing, Result };

// The stop that ends the exchanges (the daemon's own); null, the default: none. The token
// outlives every exchange.
void EndExchangesOnStop(const Util::StopToken* token);
// The token set above, or null.
const Util::StopToken* ExchangeStopToken();

// The stop as an exchange of one kind watches it.
struct ExchangeStop {
    const Util::StopToken* token = nullptr;
    Carries carries = Carries::Nothing;

    // The stop ends the exchange now: it was requested (carries nothing), or its grace is over.
    bool Over() const;
    // When the stop will end the exchange, once that is known (a result's grace end); the far
    // future otherwise.
    ExchangeClock::time_point End() const;
    // The descriptor a wait watches for the stop's request; -1 once it came (or without a stop).
    int Event() const;
};
// The daemon's stop, as an exchange of the kind watches it.
ExchangeStop StopFor(Carries carries);

// The fault of an exchange that a stop ended, with the runtime's status.
inline constexpr char kStoppedText[] = "The exchange with the service was stopped";
void NoteStop(struct soap& soap, int status);

// A time-out of the runtime (seconds when above 0, microseconds when below, none at 0) no
// longer than what is left until the stop ends the exchange (at least a microsecond).
int TimeoutWithinStop(int timeout, const ExchangeStop& stop);

// One step of an exchange: the end of its time, and the stop that ends it.
struct StepBounds {
    ExchangeClock::time_point deadline;
    ExchangeStop stop;

    bool Stopped() const { return stop.Over(); }
    // The earlier of the deadline and the stop's end.
    ExchangeClock::time_point End() const;
};

// One send or receive call of the runtime within its step's bounds. The runtime's own checks stay:
// each wait for the socket ends within its send or receive time-out, cut to what is left of the
// step's time and to the stop's end. Its whole-message time-out, which it measures with time() so
// that a step of the wall clock stretches or cuts it, is off during the call. Over TLS each read
// and write of the connection within the call checks the bounds again and waits for the socket
// itself, also for the stop, so that records that come a byte at a time hold the call no longer
// and the stop ends a wait as soon as it ends the exchange; a connection without TLS is waited for
// once, before the runtime's own call.
class CallBounds {
public:
    enum class Way { Send, Receive };

    CallBounds(struct soap& soap, const StepBounds& bounds, Way way);
    ~CallBounds();
    CallBounds(const CallBounds&) = delete;
    CallBounds& operator=(const CallBounds&) = delete;

    // False when the step was over (its time passed or its stop came) before the call began.
    bool Open() const { return open_; }
    // A connection without TLS: waits until its socket is ready for the call. False when the step
    // ended or the wait's own time-out passed first.
    bool AwaitPlainSocket();
    // Whether the reads and writes of a TLS connection wait for the socket (the default); when
    // they do not, they only check the bounds and the runtime does the waiting.
    void WaitForSocket(bool on) { waits_ = on; }
    // The step's stop came.
    bool Stopped() const { return bounds_.Stopped(); }
    // Returns the failed call's result; when the stop came, the fault says so.
    template <typename Result> Result Failed(Result result)
    {
        NoteFailure();
        return result;
    }

private:
    struct Watched {
        BIO* bio = nullptr;
        BIO_callback_fn_ex callback = nullptr;
        char* argument = nullptr;
    };

    bool Cut();
    void NoteFailure();
    int BeforeOperation(int socket, short events);
    static long OnOperation(BIO* bio, int operation, const char*, std::size_t, int, long, int result, std::size_t*);

    struct soap& soap_;
    StepBounds bounds_;
    int sendTimeout_;
    int receiveTimeout_;
    int transferTimeout_;
    short events_;
    ExchangeClock::duration wait_;
    bool open_ = false;
    bool waits_ = true;
    Watched watched_[2];
};

// Makes every TLS handshake on the context subject to the HandshakeBounds of its thread.
void WatchHandshakes(SSL_CTX* context);

// While it lives, bounds the TLS handshake that the runtime runs for the context on this thread
// (inside its connect): `begin` gives the step's bounds when the handshake starts. Each read and
// write of the handshake fails once they are over; the runtime waits for the socket 100 ms at a
// time between them, so that the stop ends the handshake within that of when it ends the exchange.
// With a `serverName`, the handshake asks the server for that name (SNI) in place of the host the
// runtime was given to connect to (an address of that name); when it cannot, the handshake fails.
class HandshakeBounds {
public:
    HandshakeBounds(struct soap& soap, std::function<StepBounds()> begin, const char* serverName = nullptr);
    ~HandshakeBounds();
    HandshakeBounds(const HandshakeBounds&) = delete;
    HandshakeBounds& operator=(const HandshakeBounds&) = delete;

    // Called as the handshake of `ssl` starts.
    void Begin(const SSL* ssl);

private:
    static long OnOperation(BIO* bio, int operation, const char*, std::size_t, int, long, int result, std::size_t*);

    struct soap& soap_;
    std::function<StepBounds()> begin_;
    const char* serverName_;
    StepBounds bounds_;
    bool unnamed_ = false;  // the server name could not be set
    HandshakeBounds* outer_;
};

}  // namespace Core
