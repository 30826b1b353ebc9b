#include "tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "soap/service_namespace.h"

namespace ServiceTest {

namespace {

constexpr int kTlsServerWaitMs = 60000;

std::string RegisterOnlineAnswer()
{
    const std::string body = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>") +
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"" +
        Soap::kServiceNamespace +
        "\"><soap:Body><ns1:RegisterOnlineResponse><ns1:RegisterOnlineResult/>"
        "</ns1:RegisterOnlineResponse></soap:Body></soap:Envelope>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
}

void CorkSocket(int socket, bool on)
{
    const int value = on ? 1 : 0;
    setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

}  // namespace

TlsServer::TlsServer(const Pki& pki, int maxVersion, std::vector<Step> firstConnection, const std::string& address)
    : plan_(std::move(firstConnection))
{
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_ || SSL_CTX_use_certificate_chain_file(context_, pki.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, pki.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_set_max_proto_version(context_, maxVersion) != 1) {
        SSL_CTX_free(context_);
        throw std::runtime_error("cannot make the TLS server's context");
    }
    sockaddr_storage bound{};
    auto* const four = reinterpret_cast<sockaddr_in*>(&bound);
    auto* const six = reinterpret_cast<sockaddr_in6*>(&bound);
    if (inet_pton(AF_INET, address.c_str(), &four->sin_addr) == 1)
        four->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, address.c_str(), &six->sin6_addr) == 1)
        six->sin6_family = AF_INET6;
    socklen_t length = bound.ss_family == AF_INET ? sizeof *four : sizeof *six;
    listener_ = socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
        listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0) {
        if (listener_ >= 0)
            close(listener_);
        SSL_CTX_free(context_);
        throw std::runtime_error("cannot listen for the TLS server");
    }
    port_ = ntohs(bound.ss_family == AF_INET ? four->sin_port : six->sin6_port);
    thread_ = std::thread([this] { Serve(); });
}

TlsServer::~TlsServer()
{
    const char byte = 0;
    if (write(stop_[1], &byte, 1) != 1)
        std::abort();
    thread_.join();
    for (const int socket : held_)
        close(socket);
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
    SSL_CTX_free(context_);
}

std::vector<std::string> TlsServer::Events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> TlsServer::ServerNames() const
{
    std::lock_guard lock(mutex_);
    return serverNames_;
}

bool TlsServer::WaitFor(const std::string& event) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kTlsServerWaitMs),
                             [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
}

void TlsServer::Note(const std::string& event)
{
    {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    changed_.notify_all();
}

// Waits until the socket is ready for the events; false on the stop or after the deadline.
bool TlsServer::Await(int socket, short events) const
{
    pollfd ready[2] = {{socket, events, 0}, {stop_[0], POLLIN, 0}};
    return poll(ready, 2, kTlsServerWaitMs) > 0 && !(ready[1].revents & POLLIN) && ready[0].revents != 0;
}

// After an SSL call that returned `result`: waits as it asks and returns true when it is to be
// called again.
bool TlsServer::Retry(SSL* ssl, int socket, int result) const
{
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return Await(socket, POLLIN);
    case SSL_ERROR_WANT_WRITE:
        return Await(socket, POLLOUT);
    default:
        return false;
    }
}

void TlsServer::Serve()
{
    for (int number = 1;; ++number) {
        if (!Await(listener_, POLLIN))
            return;
        const int socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0)
            return;
        ServeConnection(number, socket);
    }
}

void TlsServer::ServeConnection(int number, int socket)
{
    const std::string name = std::to_string(number) + " ";
    ERR_clear_error();
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, socket);
    int result = 0;
    while ((result = SSL_accept(ssl)) != 1) {
        if (!Retry(ssl, socket, result))
            break;
    }
    if (result == 1) {
        const char* const serverName = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(mutex_);
        serverNames_.emplace_back(serverName ? serverName : "");
    }
    bool hold = false;
    for (std::size_t index = 0; result == 1; ++index) {
        const std::optional<std::string> request = ReadRequest(ssl, socket);
        if (!request) {
            Note(name + "closed");
            break;
        }
        Note(name + "request");
        const Step step = number == 1 && index < plan_.size() ? plan_[index] : Step::Answer;
        if (step == Step::Renegotiate) {
            if (!Renegotiate(ssl, socket, name))
                break;
            Note(name + "renegotiated");
        }
        if (step == Step::AnswerByteByByte) {
            Drip(ssl, socket, RegisterOnlineAnswer());
            Note(name + "dripped");
            break;
        }
        CorkSocket(socket, true);
        bool sent = Write(ssl, socket, RegisterOnlineAnswer());
        if (sent && step == Step::AnswerAndTicket) {
            sent = SSL_new_session_ticket(ssl) == 1;
            while (sent && (result = SSL_do_handshake(ssl)) != 1)
                sent = Retry(ssl, socket, result);
        }
        CorkSocket(socket, false);
        if (!sent) {
            Note(name + "failed");
            break;
        }
        if (step == Step::AnswerAndHold) {
            hold = true;
            break;
        }
    }
    if (hold) {
        // The connection stays as it is until the server ends.
        SSL_free(ssl);
        held_.push_back(socket);
        return;
    }
    SSL_free(ssl);
    close(socket);
}

// One request: its header and as many body bytes as its Content-Length says. None when the
// connection closed or failed first.
std::optional<std::string> TlsServer::ReadRequest(SSL* ssl, int socket) const
{
    std::string bytes;
    std::size_t expected = std::string::npos;
    while (bytes.size() < expected) {
        char buffer[16384];
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) {
            if (!Retry(ssl, socket, got))
                return std::nullopt;
            continue;
        }
        received_ += static_cast<std::size_t>(got);
        bytes.append(buffer, static_cast<std::size_t>(got));
        const std::size_t end = bytes.find("\r\n\r\n");
        if (expected == std::string::npos && end != std::string::npos) {
            std::string header = bytes.substr(0, end);
            std::transform(header.begin(), header.end(), header.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const std::size_t length = header.find("content-length:");
            expected = end + 4 + (length == std::string::npos ? 0 : std::strtoul(&header[length + 15], nullptr, 10));
        }
    }
    return bytes;
}

bool TlsServer::Write(SSL* ssl, int socket, const std::string& bytes) const
{
    int result = 0;
    while ((result = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))) <= 0) {
        if (!Retry(ssl, socket, result))
            return false;
    }
    return true;
}

// Encrypts the bytes into one record aside, then sends that record a byte a second until the
// client goes away or the server ends.
void TlsServer::Drip(SSL* ssl, int socket, const std::string& bytes) const
{
    BIO* aside = BIO_new(BIO_s_mem());
    if (!aside)
        return;
    SSL_set0_wbio(ssl, aside);  // the socket's BIO stays the one it reads from
    if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) <= 0)
        return;
    char* record = nullptr;
    const long size = BIO_get_mem_data(aside, &record);
    for (long sent = 0; sent < size; ++sent) {
        if (send(socket, record + sent, 1, MSG_NOSIGNAL) != 1)
            return;
        pollfd stop{stop_[0], POLLIN, 0};
        if (poll(&stop, 1, 1000) != 0)
            return;
    }
}

// Starts a renegotiation and reads until it completed (true) or the connection failed. A client
// that refuses it answers with a no_renegotiation alert, which fails the connection here.
bool TlsServer::Renegotiate(SSL* ssl, int socket, const std::string& name)
{
    ERR_clear_error();
    int result = SSL_renegotiate(ssl);
    // This sends the HelloRequest; the client's handshake comes with the reads.
    while (result == 1 && (result = SSL_do_handshake(ssl)) != 1) {
        if (!Retry(ssl, socket, result))
            break;
    }
    while (result == 1) {
        char byte;
        const int got = SSL_read(ssl, &byte, 1);
        const int error = got > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, got);
        if (error == SSL_ERROR_SSL) {
            const bool refused = ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_NO_RENEGOTIATION;
            Note(name + (refused ? "renegotiation refused" : "failed"));
            return false;
        }
        if (!SSL_renegotiate_pending(ssl))
            return true;
        if (got <= 0 && !Retry(ssl, socket, got))
            break;
    }
    Note(name + "failed");
    return false;
}

int ClientSocketTo(std::uint16_t port)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            return fd;
    }
    return -1;
}

}  // namespace ServiceTest
