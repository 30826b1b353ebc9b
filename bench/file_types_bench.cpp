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
#include <optional>
#include <string>
#include <vector>

#include "actions/file_views.h"
#include "support/files.h"

namespace {

using Clock = std::chrono::steady_clock;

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
    Support::FillWithKindsOfFiles(folder, files);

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
