#include "monitoring/url_check.h"

#include <curl/curl.h>
#include <syslog.h>

#include <chrono>
#include <memory>

namespace {

const char* reason(int code)
{
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 250: return "Low on Storage Space";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "Switch Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 420: return "Enhance Your Calm";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Unordered Collection";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 444: return "No Response";
    case 449: return "Retry With";
    case 450: return "Blocked by Windows Parental Controls";
    case 451: return "Unavailable For Legal Reasons";
    case 452: return "Conference Not Found";
    case 453: return "Not Enough Bandwidth";
    case 457: return "Invalid Range";
    case 458: return "Parameter Is Read-Only";
    case 459: return "Aggregate Operation Not Allowed";
    case 460: return "Aggregate Operation Allowed";
    case 461: return "Unsupported Transport";
    case 462: return "Destination Unreachable";
    case 494: return "Request Header Too Large";
    case 495: return "Cert Error";
    case 496: return "No Cert";
    case 497: return "HTTP to HTTPS";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 509: return "Bandwidth Limit Exceeded";
    case 510: return "Not Extended";
    case 551: return "Option not supported";
    case 598: return "Network read timeout error";
    case 599: return "Network connect timeout error";
    default: return nullptr;
    }
}

const char* class_word(int code)
{
    switch (code / 100) {
    case 1: return "Informational";
    case 2: return "Success";
    case 3: return "Redirection";
    case 4: return "Client Error";
    default: return "Server Error";
    }
}

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

std::string http_status_text(int code)
{
    const std::string number = std::to_string(code);
    // The texts that keep their own irregular form.
    switch (code) {
    case 102: return "Informational (" + number + " Processing )";
    case 454: return "Client Error (" + number + "  Session Not Found)";
    case 455: return "Client Error (" + number + "  Method Not Valid in This State)";
    case 456: return "Client Error (" + number + "  Header Field Not Valid for Resource)";
    case 502: return "Server Error (" + number + " 502 Bad Gateway)";
    case 511: return "Server Error (" + number + "  Network Authentication Required)";
    default: break;
    }
    const char* text = reason(code);
    if (!text)
        return {};
    return std::string(class_word(code)) + " (" + number + " " + text + ")";
}

UrlCheckResult check_url(const char* url, bool head)
{
    UrlCheckResult result;
    result.url = url ? url : "";
    result.head = head;
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    const std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    if (!handle || !url) {
        result.statusText = "Error";
        result.errorText = "Error";
        return result;
    }
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Vexholm");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, head ? "HEAD" : "GET");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 360L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    const auto start = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(curl);
    const auto end = std::chrono::steady_clock::now();
    if (code != CURLE_OK) {
        const char* text = curl_easy_strerror(code);
        syslog(LOG_ERR, "curl_easy_perform() failed: %s\n", text);
        result.statusText = text;
        result.errorText = text;
        return result;
    }
    long httpCode = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpCode);
    result.httpCode = static_cast<int>(httpCode);
    result.responseTimeMs = std::chrono::duration<double, std::milli>(end - start).count();
    result.statusText = http_status_text(result.httpCode);
    return result;
}
