// HTTPS file download and the system's CA locations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Util {

// Throws std::logic_error on failure, also for any HTTP status but 200 and for a body longer
// than maxBytes; the destination is removed then. The download ends at once, with
// kDownloadStoppedText, when one of the stop events (descriptors) turns readable.
void DownloadFile(const std::pair<std::string, std::string>& caLocations, const std::string& url,
                  const std::filesystem::path& destination, const std::optional<std::string>& proxyHost,
                  const std::optional<std::uint16_t>& proxyPort, const std::optional<std::string>& proxyUser,
                  const std::optional<std::string>& proxyPassword,
                  const std::optional<std::uint64_t>& maxBytes = std::nullopt, const std::vector<int>& stopEvents = {});

inline constexpr char kDownloadStoppedText[] = "Failed to download content: stopped";

// (CA bundle file, CA directory); an empty text where none was found.
std::pair<std::string, std::string> GetCaCertificateLocations();
std::string FindCaBundleFile();
std::string FindCaDirectory();

}  // namespace Util
