#include "support/files.h"

#include <sys/mount.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Support {

TempFolder::TempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vexholm-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

std::string TempFolder::Write(const std::string& name, const std::string& bytes) const
{
    const std::string path = *this / name;
    WriteText(path, bytes);
    return path;
}

std::string Listing(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

void FillFileSystem(const std::string& folder)
{
    std::FILE* file = std::fopen((folder + "/filler").c_str(), "w");
    const std::string block(4096, 'f');
    while (file && std::fwrite(block.data(), 1, block.size(), file) == block.size() && std::fflush(file) == 0) { }
    if (file)
        std::fclose(file);
}

void RemountReadOnly(const std::string& folder)
{
    ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
    if (!stream.flush())
        throw std::runtime_error("cannot write " + path);
}

std::string ShellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ReadText(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

struct stat StatOf(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path);
    return status;
}

bool Unchanged(const std::string& path, const struct stat& before)
{
    const struct stat after = StatOf(path);
    return after.st_ino == before.st_ino && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           after.st_mtim.tv_nsec == before.st_mtim.tv_nsec && after.st_size == before.st_size;
}

bool XmlLintAccepts(const std::string& path)
{
    const std::string command = "xmllint --noout '" + path + "' 2>&1";
    return std::system(command.c_str()) == 0;
}

void FillWithKindsOfFiles(const std::string& folder, std::size_t entries)
{
    std::string elf("\x7f"
                    "ELF\x02\x01\x01",
                    7);
    elf.resize(4096, '\0');
    const std::string kinds[] = {
        "plain words, line after line\n",
        "#!/bin/sh\necho hello\n",
        "<!DOCTYPE html>\n<html><body>page</body></html>\n",
        "{\"key\": [1, 2, 3]}\n",
        "<?xml version=\"1.0\"?>\n<root/>\n",
        elf,
        std::string("\x1f\x8b\x08\x00", 4) + std::string(512, '\x01'),
        std::string(2048, '\x02'),
        "",
        "int main(void) { return 0; }\n",
    };
    for (std::size_t i = 0; i < entries; ++i) {
        const std::string path = folder + "/f" + std::to_string(i);
        const std::size_t kind = i % 12;
        if (kind == 10) {
            std::filesystem::create_symlink("f" + std::to_string(i - 1), path);
        } else if (kind == 11) {
            std::filesystem::create_directory(path);
        } else {
            std::ofstream(path, std::ios::binary) << kinds[kind];
        }
    }
}

}  // namespace Support
