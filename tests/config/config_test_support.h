// Temporary folders, file helpers and fixture access for the configuration tests.
#pragma once

#include <sys/stat.h>

#include <string>

namespace Support {

// Names of the entries of a folder, sorted, separated by blanks.
std::string TempDirListing(const std::string& folder);

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string Listing() const { return TempDirListing(path_); }

private:
    std::string path_;
};

void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);
// A fixture file of tests/config/fixtures.
std::string Fixture(const std::string& name);
struct stat StatOf(const std::string& path);
// True when the file's inode and modification time (nanoseconds) are the ones given.
bool Unchanged(const std::string& path, const struct stat& before);
// Runs xmllint --noout on the file.
bool XmlLintAccepts(const std::string& path);

}  // namespace Support
