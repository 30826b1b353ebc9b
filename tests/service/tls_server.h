// A TLS server of the test's own on a loopback address (OpenSSL, the test certificate), for what the fake
// service cannot do: start a renegotiation, send a session ticket on a connection between two
// requests, hold a connection without reading from it, send one record a byte at a time. It
// answers every request with an empty RegisterOnline result and keeps the connection open
// (HTTP/1.1), one connection at a time.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/fake_service.h"

namespace ServiceTest {

class TlsServer {
public:
    // What the server does with each request of its first connection, in order; the requests
    // after them, and those of later connections, are answered.
    enum class Step {
        Answer,
        AnswerAndTicket,  // answer, and send a new session ticket (TLS 1.3) right behind the answer
        Renegotiate,  // start a renegotiation (TLS 1.2); answer once it completed
        AnswerAndHold,  // answer, then neither read nor close the connection: serve the next one
        AnswerByteByByte,  // answer in one record whose bytes go out one a second, until the client goes
    };

    // Listens at once on the address (127.0.0.1 or ::1); throws std::runtime_error when it cannot.
    // maxVersion: TLS1_2_VERSION or TLS1_3_VERSION.
    TlsServer(const Pki& pki, int maxVersion, std::vector<Step> firstConnection,
              const std::string& address = "127.0.0.1");
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::uint16_t Port() const { return port_; }
    // What happened, in order: "<connection number> request", "<n> closed", "<n> renegotiated",
    // "<n> renegotiation refused", "<n> failed".
    std::vector<std::string> Events() const;
    // Waits up to 60 s until the event happened; true when it did.
    bool WaitFor(const std::string& event) const;
    // The server name each connection's handshake asked for (SNI; empty when none), in order.
    std::vector<std::string> ServerNames() const;
    // The bytes of application data read from the clients, a request's first bytes included.
    std::size_t ReceivedBytes() const { return received_.load(); }

private:
    void Serve();
    void ServeConnection(int number, int socket);
    bool Await(int socket, short events) const;
    bool Retry(SSL* ssl, int socket, int result) const;
    std::optional<std::string> ReadRequest(SSL* ssl, int socket) const;
    bool Write(SSL* ssl, int socket, const std::string& bytes) const;
    void Drip(SSL* ssl, int socket, const std::string& bytes) const;
    bool Renegotiate(SSL* ssl, int socket, const std::string& name);
    void Note(const std::string& event);

    std::vector<Step> plan_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::vector<int> held_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<std::string> serverNames_;
    mutable std::atomic<std::size_t> received_{0};
    std::thread thread_;
};

// The descriptor of this process's socket connected to the port on 127.0.0.1, or -1.
int ClientSocketTo(std::uint16_t port);

}  // namespace ServiceTest
