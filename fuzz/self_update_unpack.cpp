// Update packages as the service serves them: each input is unpacked into a fresh folder with the
// production bounds. Nothing lands beside the folder, the folder keeps the mode and owner it was
// made with, and whatever was unpacked can be removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "self_update/self_update.h"

// Keeps the fuzzer quiet: the unpack's log lines are dropped.
extern "C" void syslog(int, const char*, ...) { }
extern "C" void vsyslog(int, const char*, va_list) { }
extern "C" void __syslog_chk(int, int, const char*, ...) { }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace fs = std::filesystem;
    static const int start = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string work = (fs::temp_directory_path() / "vexholm-unpack-fuzz-XXXXXX").string();
    if (start < 0 || !::mkdtemp(work.data()))
        std::abort();
    const std::string package = work + "/lupdate.tar.gz";
    const std::string folder = work + "/update";
    std::FILE* file = std::fopen(package.c_str(), "wb");
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
        std::abort();
    if (::mkdir(folder.c_str(), 0750) != 0 || ::chmod(folder.c_str(), 0750) != 0 || ::chdir(folder.c_str()) != 0)
        std::abort();

    extract_update_archive(package);

    if (::fchdir(start) != 0)
        std::abort();
    struct stat status;
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || (status.st_mode & 07777) != 0750 ||
        status.st_uid != ::geteuid())
        std::abort();
    std::size_t beside = 0;
    for (const auto& entry : fs::directory_iterator(work))
        beside += entry.path() != package && entry.path() != folder;
    std::error_code error;
    fs::remove_all(work, error);
    if (beside != 0 || error)
        std::abort();
    return 0;
}
