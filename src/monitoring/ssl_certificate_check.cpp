#include "monitoring/ssl_certificate_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

int remaining_ms(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool wait_for(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const int left = remaining_ms(deadline);
        if (left <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, left);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// A non-blocking connected socket to the first address that answers within the limit.
bool connect_within(const char* host, const char* port, std::chrono::milliseconds limit, Fd& out)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, port, &hints, &found) != 0 || !found)
        return false;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    const Clock::time_point deadline = Clock::now() + limit;
    for (const addrinfo* at = found; at; at = at->ai_next) {
        Fd fd(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol));
        if (fd.get() < 0)
            continue;
        if (::connect(fd.get(), at->ai_addr, at->ai_addrlen) != 0) {
            if (errno != EINPROGRESS || !wait_for(fd.get(), POLLOUT, deadline))
                continue;
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                continue;
        }
        out.reset(fd.release());
        return true;
    }
    return false;
}

bool handshake_within(SSL* ssl, int fd, std::chrono::milliseconds limit)
{
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        ERR_clear_error();
        const int result = SSL_connect(ssl);
        if (result == 1)
            return true;
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ) {
            if (!wait_for(fd, POLLIN, deadline))
                return false;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            if (!wait_for(fd, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
}

bool is_ip_literal(const char* host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host, buffer) == 1 || ::inet_pton(AF_INET6, host, buffer) == 1;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(const char* text, std::size_t count, int& value)
{
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

const char* find_ca_certificates_dir()
{
    static const char* const kCandidates[] = {
        "/etc/ssl/certs", "/etc/pki/tls/certs", "/etc/ssl", "/etc/pki/tls", "/etc/pki/ca-trust/extracted/pem",
        "/usr/share/ssl/certs", "/usr/local/share/certs",
    };
    for (const char* candidate : kCandidates) {
        struct stat info {};
        if (::stat(candidate, &info) == 0 && S_ISDIR(info.st_mode))
            return candidate;
    }
    return nullptr;
}

const char* x509_verify_error_name(int code)
{
    switch (code) {
    case 2: return "ERR_UNABLE_TO_GET_ISSUER_CERT";
    case 3: return "ERR_UNABLE_TO_GET_CRL";
    case 4: return "ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE";
    case 5: return "ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE";
    case 6: return "ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY";
    case 7: return "ERR_CERT_SIGNATURE_FAILURE";
    case 8: return "ERR_CRL_SIGNATURE_FAILURE";
    case 9: return "ERR_CERT_NOT_YET_VALID";
    case 10: return "ERR_CERT_HAS_EXPIRED";
    case 11: return "ERR_CRL_NOT_YET_VALID";
    case 12: return "ERR_CRL_HAS_EXPIRED";
    case 13: return "ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD";
    case 14: return "ERR_ERROR_IN_CERT_NOT_AFTER_FIELD";
    case 15: return "ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD";
    case 16: return "ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD";
    case 17: return "ERR_OUT_OF_MEM";
    case 18: return "ERR_DEPTH_ZERO_SELF_SIGNED_CERT";
    case 19: return "ERR_SELF_SIGNED_CERT_IN_CHAIN";
    case 20: return "ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY";
    case 21: return "ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE";
    case 22: return "ERR_CERT_CHAIN_TOO_LONG";
    case 23: return "ERR_CERT_REVOKED";
    case 24: return "ERR_INVALID_CA";
    case 25: return "ERR_PATH_LENGTH_EXCEEDED";
    case 26: return "ERR_INVALID_PURPOSE";
    case 27: return "ERR_CERT_UNTRUSTED";
    case 28: return "ERR_CERT_REJECTED";
    case 29: return "ERR_SUBJECT_ISSUER_MISMATCH";
    case 30: return "ERR_AKID_SKID_MISMATCH";
    case 31: return "ERR_AKID_ISSUER_SERIAL_MISMATCH";
    case 32: return "ERR_KEYUSAGE_NO_CERTSIGN";
    case 41: return "ERR_INVALID_EXTENSION";
    case 42: return "ERR_INVALID_POLICY_EXTENSION";
    case 43: return "ERR_NO_EXPLICIT_POLICY";
    case 50: return "ERR_APPLICATION_VERIFICATION";
    case 62: return "ERR_HOSTNAME_MISMATCH";
    case 64: return "ERR_IP_ADDRESS_MISMATCH";
    default: return "ERR_UNKNOWN";
    }
}

std::int64_t asn1_text_to_time(const char* text, std::size_t length, int type)
{
    if (!text)
        return 0;
    std::size_t at = 0;
    int year = 0;
    if (type == V_ASN1_UTCTIME) {
        if (length < 11 || length > 17 || !digits(text, 2, year))
            return 0;
        year += year < 50 ? 2000 : 1900;
        at = 2;
    } else if (type == V_ASN1_GENERALIZEDTIME) {
        if (length < 13 || !digits(text, 4, year))
            return 0;
        at = 4;
    } else {
        return 0;
    }
    int month, day, hour, minute, second = 0;
    if (length < at + 8 || !digits(text + at, 2, month) || !digits(text + at + 2, 2, day) ||
        !digits(text + at + 4, 2, hour) || !digits(text + at + 6, 2, minute))
        return 0;
    at += 8;
    if (at + 2 <= length && text[at] >= '0' && text[at] <= '9') {
        if (!digits(text + at, 2, second))
            return 0;
        at += 2;
    }
    if (at < length && text[at] == '.') {
        ++at;
        while (at < length && text[at] >= '0' && text[at] <= '9')
            ++at;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return 0;
    std::int64_t offset = 0;
    if (at < length && text[at] == 'Z') {
        ++at;
    } else if (at < length && (text[at] == '+' || text[at] == '-')) {
        int hours, minutes;
        if (at + 5 > length || !digits(text + at + 1, 2, hours) || !digits(text + at + 3, 2, minutes))
            return 0;
        offset = (text[at] == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
        at += 5;
    } else {
        return 0;
    }
    if (at != length)
        return 0;
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

int days_until_expiry(std::int64_t expiresAt, std::int64_t now)
{
    constexpr std::int64_t kDay = 86400;
    const std::int64_t days = (expiresAt - now) / kDay;
    return static_cast<int>(std::clamp<std::int64_t>(days, INT_MIN, INT_MAX));
}

std::int64_t asn1_time_to_time(const ASN1_TIME* time)
{
    if (!time)
        return 0;
    return asn1_text_to_time(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                             static_cast<std::size_t>(ASN1_STRING_length(time)), ASN1_STRING_type(time));
}

std::string utc_time_text(std::int64_t seconds)
{
    static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since the epoch.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
    const int weekday = static_cast<int>(((days % 7) + 7) % 7);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s %s %2u %02d:%02d:%02d %lld", kDays[weekday], kMonths[month - 1], day,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60),
                  static_cast<long long>(year));
    return buffer;
}

SslCertificateCheck check_ssl_certificate(const char* host, const char* port, const SslCheckLimits& limits)
{
    SslCertificateCheck result;
    result.host = host ? host : "";
    if (!host || !port) {
        result.error = "Failed connection";
        return result;
    }
    OPENSSL_init_ssl(0, nullptr);
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        result.error = "SSL_CTX is null";
        return result;
    }
    const char* caDir = find_ca_certificates_dir();
    if (!caDir || SSL_CTX_load_verify_locations(ctx.get(), nullptr, caDir) != 1) {
        result.error = "Failed load verify certificates location";
        return result;
    }
    Fd fd;
    if (!connect_within(host, port, limits.connect, fd)) {
        result.error = "Failed connection";
        return result;
    }
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
        result.error = "Error establishing SSL connection";
        return result;
    }
    SSL_set_mode(ssl.get(), SSL_MODE_AUTO_RETRY);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (is_ip_literal(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host);
    } else {
        SSL_set_tlsext_host_name(ssl.get(), host);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host, 0);
    }
    if (!handshake_within(ssl.get(), fd.get(), limits.handshake)) {
        result.error = "Error establishing SSL connection";
        return result;
    }
    result.status = "Valid";
    const long verified = SSL_get_verify_result(ssl.get());
    if (verified != X509_V_OK) {
        result.warning = "Identity not verified";
        syslog(LOG_ERR, "Check SSL certificate: Identity for %s not verified. Error: %s", host,
               x509_verify_error_name(static_cast<int>(verified)));
    }
    const std::unique_ptr<X509, X509Free> certificate(SSL_get_peer_certificate(ssl.get()));
    if (certificate) {
        const ASN1_TIME* notAfter = X509_get0_notAfter(certificate.get());
        const std::int64_t expiresAt = asn1_time_to_time(notAfter);
        syslog(LOG_ERR, "Check SSL certificate: Expire date for %s is %s", host, utc_time_text(expiresAt).c_str());
        int days = 0;
        int seconds = 0;
        if (ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) == 1) {
            result.daysUntilExpiry = days;
            result.expiresAt = expiresAt;
        }
    }
    SSL_shutdown(ssl.get());
    return result;
}
