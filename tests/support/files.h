// Temporary folders and small file helpers for the tests of every folder.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace Support {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempFolder {
public:
    TempFolder();  // throws when no folder can be made
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    // The path of an entry of the folder.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    std::string File(const std::string& name) const { return *this / name; }
    // Writes the bytes to an entry of the folder; its path.
    std::string Write(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

// Names of the entries of a folder, sorted, separated by blanks.
std::string Listing(const std::string& folder);
// Fills the file system of the folder (a small tmpfs of the test's) with a file "filler" in it.
void FillFileSystem(const std::string& folder);
// Remounts the mount at the folder (one of the test's mount namespace) read-only.
void RemountReadOnly(const std::string& folder);

void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);
// The text as one word of a shell command line.
std::string ShellQuoted(const std::string& text);
struct stat StatOf(const std::string& path);
// True when the file's inode, size and modification time (nanoseconds) are the ones given.
bool Unchanged(const std::string& path, const struct stat& before);
// Runs xmllint --noout on the file.
bool XmlLintAccepts(const std::string& path);
// Fills the folder with `entries` entries named f0, f1, ... of the kinds a listing types, in
// turn: text of several kinds, binaries, data, empty files, links and folders.
void FillWithKindsOfFiles(const std::string& folder, std::size_t entries);

}  // namespace Support
