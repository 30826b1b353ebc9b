// The configuration file as anyone may have edited it: any bytes are read, repaired and
// written back. A file that was read must still load after its own rewrite.
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config_file.h"
#include "config/configuration.h"

// Keeps the fuzzer quiet: the reader's log lines are dropped.
extern "C" void syslog(int, const char*, ...) {}
extern "C" void vsyslog(int, const char*, va_list) {}
extern "C" void __syslog_chk(int, int, const char*, ...) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Memory-backed where possible: every rewrite syncs the file.
    static const std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string folder = base + "/vexholm-config-fuzz-XXXXXX";
    if (!::mkdtemp(folder.data()))
        std::abort();
    const std::string path = folder + "/config.xml";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
        std::abort();

    Util::UtilFactory factory;
    Core::Configuration configuration(factory, path);
    if (configuration.Read()) {
        try {
            Core::ConfigDocument reloaded(path);
        } catch (...) {
            std::abort();
        }
        configuration.GetMonitoredServices();
        configuration.GetAgentSettings();
    }
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
    return 0;
}
