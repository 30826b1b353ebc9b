#include "platform/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/scope_guard.h"

namespace Util {

namespace {

// A stalled server must not hold an update for ever: give up on connecting after this long,
// and on a transfer that stays below the speed limit for the given time.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLowSpeedBytesPerSecond = 1024;
constexpr long kLowSpeedSeconds = 60;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// How long one wait of a transfer that a stop may end lasts at most; the transfer's own time-outs
// shorten it.
constexpr int kTransferWaitMilliseconds = 1000;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// What is downloaded is code: readable by root alone, whatever the file held before.
File OpenDestination(const std::filesystem::path& destination)
{
    const int fd = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return nullptr;
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "wb");
    if (!file)
        close(fd);
    return File(file);
}

// The body goes to the file until it grows past the bound, which ends the transfer.
struct BoundedFile {
    std::FILE* file;
    std::optional<std::uint64_t> maxBytes;
    std::uint64_t written = 0;
};

size_t WriteBounded(char* data, size_t size, size_t count, void* target)
{
    BoundedFile& out = *static_cast<BoundedFile*>(target);
    const size_t bytes = size * count;
    if (out.maxBytes && bytes > *out.maxBytes - out.written)
        return 0;
    out.written += bytes;
    return std::fwrite(data, 1, bytes, out.file);
}

// Runs the transfer to its end, or until a stop event turns readable (which throws); its result.
CURLcode Transfer(CURL* handle, const std::vector<int>& stopEvents)
{
    std::vector<curl_waitfd> waits;
    for (const int event : stopEvents) {
        if (event >= 0)
            waits.push_back(curl_waitfd{event, CURL_WAIT_POLLIN, 0});
    }
    if (waits.empty())
        return curl_easy_perform(handle);
    const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK)
        throw std::logic_error("Failed to initialize CURL");
    const auto detach = MakeScopeGuard([&] { curl_multi_remove_handle(multi.get(), handle); });
    const auto failed = [](CURLMcode code) {
        return std::logic_error(std::string("Failed to download content: ") + curl_multi_strerror(code));
    };
    for (;;) {
        int running = 0;
        if (const CURLMcode code = curl_multi_perform(multi.get(), &running); code != CURLM_OK)
            throw failed(code);
        if (running == 0)
            break;
        for (curl_waitfd& wait : waits)
            wait.revents = 0;
        if (const CURLMcode code = curl_multi_wait(multi.get(), waits.data(), static_cast<unsigned>(waits.size()),
                                                   kTransferWaitMilliseconds, nullptr);
            code != CURLM_OK)
            throw failed(code);
        for (const curl_waitfd& wait : waits) {
            if (wait.revents & CURL_WAIT_POLLIN)
                throw std::logic_error(kDownloadStoppedText);
        }
    }
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle)
            return message->data.result;
    }
    return CURLE_RECV_ERROR;
}

void Download(const std::pair<std::string, std::string>& caLocations, const std::string& url,
              const std::filesystem::path& destination, const std::optional<std::string>& proxyHost,
              const std::optional<std::uint16_t>& proxyPort, const std::optional<std::string>& proxyUser,
              const std::optional<std::string>& proxyPassword, const std::optional<std::uint64_t>& maxBytes,
              const std::vector<int>& stopEvents)
{
    CurlHandle curl(curl_easy_init());
    if (!curl)
        throw std::logic_error("Failed to initialize CURL");
    File file = OpenDestination(destination);
    if (!file)
        throw std::logic_error("Failed to open file for writing");

    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    BoundedFile out{file.get(), maxBytes};
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteBounded);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &out);
    if (maxBytes)
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*maxBytes));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 2L);
    if (!caLocations.first.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, caLocations.first.c_str());
    if (!caLocations.second.empty())
        curl_easy_setopt(handle, CURLOPT_CAPATH, caLocations.second.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
#else
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);

    std::string proxy;
    if (proxyHost && proxyPort) {
        proxy = *proxyHost + ":" + std::to_string(*proxyPort);
        curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
        if (proxyUser && !proxyUser->empty())
            curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, proxyUser->c_str());
        if (proxyPassword && !proxyPassword->empty())
            curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, proxyPassword->c_str());
    }

    const CURLcode result = Transfer(handle, stopEvents);
    if (result != CURLE_OK)
        throw std::logic_error(std::string("Failed to download content: ") + curl_easy_strerror(result));
    // An error page is no download: only the file itself, status 200, counts.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        throw std::logic_error(std::string("Failed to download content: ") +
                               curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR) + " (" + std::to_string(status) + ")");
    // The last buffered bytes reach the disk only here; a short file is no download.
    if (std::fclose(file.release()) != 0)
        throw std::logic_error(std::string("Failed to download content: ") + curl_easy_strerror(CURLE_WRITE_ERROR));
}

}  // namespace

void DownloadFile(const std::pair<std::string, std::string>& caLocations, const std::string& url,
                  const std::filesystem::path& destination, const std::optional<std::string>& proxyHost,
                  const std::optional<std::uint16_t>& proxyPort, const std::optional<std::string>& proxyUser,
                  const std::optional<std::string>& proxyPassword, const std::optional<std::uint64_t>& maxBytes,
                  const std::vector<int>& stopEvents)
{
    try {
        Download(caLocations, url, destination, proxyHost, proxyPort, proxyUser, proxyPassword, maxBytes, stopEvents);
    } catch (const std::exception&) {
        // The handle and the file are released by now; nothing half-written stays behind.
        std::filesystem::remove(destination);
        throw;
    }
}

std::pair<std::string, std::string> GetCaCertificateLocations()
{
    return {FindCaBundleFile(), FindCaDirectory()};
}

std::string FindCaBundleFile()
{
    static const std::array<const char*, 9> candidates = {
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/cert.pem",
        "/etc/pki/tls/cacert.pem",
        "/etc/ssl/ca-bundle.pem",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/usr/share/ssl/certs/ca-bundle.crt",
        "/usr/local/share/certs/ca-root-nss.crt",
        "/etc/mail/certs/cacert.pem",
    };
    for (const char* candidate : candidates) {
        if (std::filesystem::exists(candidate))
            return candidate;
    }
    return {};
}

std::string FindCaDirectory()
{
    static const std::array<const char*, 2> candidates = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
    for (const char* candidate : candidates) {
        if (std::filesystem::is_directory(candidate))
            return candidate;
    }
    return {};
}

}  // namespace Util
