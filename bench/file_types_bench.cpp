// A listing of a folder of 20,000 files of mixed kinds with their types: in-process, as the views
// type them (libmagic), and by running `file -i` over the same files, 128 at a time as a probe of
// `file` did. Prints both times and their ratio. Needs the `file` command for the second figure.
//   file_types_bench [FILES]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "actions/file_views.h"

namespace {

using Clock = std::chrono::steady_clock;

void Write(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The folder's files: text of several kinds, binaries, data, empty files, links and folders.
void Fill(const std::string& folder, std::size_t files)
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
    for (std::size_t i = 0; i < files; ++i) {
        const std::string path = folder + "/f" + std::to_string(i);
        const std::size_t kind = i % 12;
        if (kind == 10) {
            std::filesystem::create_symlink("f" + std::to_string(i - 1), path);
        } else if (kind == 11) {
            std::filesystem::create_directory(path);
        } else {
            std::string bytes = kinds[kind];
            for (std::size_t repeat = i % 7; repeat > 0 && !bytes.empty(); --repeat)
                bytes += kinds[kind];
            Write(path, bytes);
        }
    }
}

// Runs `file -i` over the paths, `batch` at a time; false when a run failed.
bool RunFile(const std::vector<std::string>& paths, std::size_t batch)
{
    for (std::size_t first = 0; first < paths.size(); first += batch) {
        std::vector<char*> arguments{const_cast<char*>("file"), const_cast<char*>("-i"), const_cast<char*>("--")};
        for (std::size_t i = first; i < std::min(paths.size(), first + batch); ++i)
            arguments.push_back(const_cast<char*>(paths[i].c_str()));
        arguments.push_back(nullptr);
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child < 0)
            return false;
        if (child == 0) {
            if (std::freopen("/dev/null", "w", stdout) == nullptr)
                ::_exit(126);
            ::execvp("file", arguments.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    char name[] = "/tmp/file-types-bench-XXXXXX";
    if (!::mkdtemp(name)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = name;
    Fill(folder, files);

    // Each way once to warm the caches, then the best of three.
    std::optional<std::vector<Core::FolderItem>> items;
    double inProcess = 1e9;
    for (int run = 0; run < 4; ++run) {
        const auto start = Clock::now();
        items = Actions::ListFolder(folder, std::chrono::minutes(10));
        if (run > 0)
            inProcess = std::min(inProcess, std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::size_t text = 0;
    std::vector<std::string> paths;
    for (const Core::FolderItem& item : items.value_or(std::vector<Core::FolderItem>{})) {
        text += item.fileType == Core::FileType::Text;
        if (item.type == Core::FolderItemType::File)
            paths.push_back(folder + "/" + item.name);
    }
    std::printf("%zu entries listed, %zu of them text\n", items ? items->size() : 0, text);
    std::printf("in-process (listing and typing): %.3f s\n", inProcess);

    double byFile = 1e9;
    bool ran = true;
    for (int run = 0; run < 4 && ran; ++run) {
        const auto start = Clock::now();
        ran = RunFile(paths, 128);
        if (run > 0)
            byFile = std::min(byFile, std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (ran) {
        std::printf("`file -i` over the same %zu files, 128 a run: %.3f s\n", paths.size(), byFile);
        std::printf("ratio file/in-process: %.1f\n", byFile / inProcess);
    } else {
        std::printf("`file -i` could not run here\n");
    }
    std::filesystem::remove_all(folder);
    return items ? 0 : 1;
}
