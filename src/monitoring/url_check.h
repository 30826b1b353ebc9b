// The web-site check: one HTTP(S) request without the body, its status code, a readable
// status text and the response time.
#pragma once

#include <optional>
#include <string>

struct UrlCheckResult {
    std::string url;
    bool head = false;
    int httpCode = 0;                      // 0 when the request failed
    std::string statusText;                // http_status_text, or the failure's text
    std::optional<std::string> errorText;  // the failure's text; none after a completed transfer
    double responseTimeMs = 0;             // 0 after a failure
};

// One request (HEAD when head is set, else GET), following up to 16 redirects, connect time-out
// 5 s, total 10 s; certificates are not checked.
UrlCheckResult check_url(const char* url, bool head);
// "Success (200 OK)"; empty for a code outside the table.
std::string http_status_text(int code);
