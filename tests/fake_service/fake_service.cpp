#include "fake_service/fake_service.h"

#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "soap/service_namespace.h"
#include "support/peer_priority.h"
#include "support/wait.h"

namespace ServiceTest {

namespace {

std::vector<char*> Argv(std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

void WriteFileAtomically(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".new";
    {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        stream << text;
        if (!stream.flush())
            throw std::runtime_error("cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + temporary);
}

std::string StringOf(json_t* object, const char* key)
{
    const char* text = json_string_value(json_object_get(object, key));
    return text ? text : "";
}

RecordedRequest ParseRecord(json_t* entry)
{
    RecordedRequest request;
    request.seq = static_cast<int>(json_integer_value(json_object_get(entry, "seq")));
    request.at = std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(json_number_value(json_object_get(entry, "at")))));
    request.connection = static_cast<int>(json_integer_value(json_object_get(entry, "connection")));
    request.operation = StringOf(entry, "operation");
    request.action = StringOf(entry, "action");
    request.path = StringOf(entry, "path");
    request.body = StringOf(entry, "body");
    request.error = StringOf(entry, "error");
    const char* name = nullptr;
    json_t* value = nullptr;
    json_object_foreach(json_object_get(entry, "headers"), name, value)
    {
        request.headers[name] = json_string_value(value) ? json_string_value(value) : "";
    }
    std::size_t index = 0;
    json_t* field = nullptr;
    std::vector<FieldList::Field> fields;
    json_array_foreach(json_object_get(entry, "fields"), index, field)
    {
        const char* path = json_string_value(json_array_get(field, 0));
        const char* text = json_string_value(json_array_get(field, 1));
        fields.emplace_back(path ? path : "", text ? std::optional<std::string>(text) : std::nullopt);
    }
    request.fields = FieldList(std::move(fields));
    return request;
}

}  // namespace

int RunProgram(const std::vector<std::string>& arguments)
{
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv = Argv(copy);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Pki MakePki(const std::string& directory, const std::vector<std::string>& hostNames)
{
    std::string names;
    for (const std::string& host : hostNames)
        names += (names.empty() ? "DNS:" : ",DNS:") + host;
    {
        std::ofstream extensions(directory + "/server.ext");
        extensions << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    auto make = [&](const std::string& prefix, const std::string& caName) {
        const std::string ca = directory + "/" + prefix + "ca";
        const std::string server = directory + "/" + prefix + "server";
        const std::vector<std::vector<std::string>> steps = {
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj", "/CN=" + caName, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
            {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", server + ".key", "-out", server + ".csr", "-subj", "/CN=" + hostNames.front()},
            {"openssl", "x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
             "-set_serial", "1", "-days", "2", "-extfile", directory + "/server.ext", "-out", server + ".pem"},
        };
        for (const auto& step : steps) {
            if (RunProgram(step) != 0)
                throw std::runtime_error("openssl failed making " + prefix + "certificates");
        }
    };
    make("", "Vexholm Test CA");
    make("untrusted-", "Untrusted Test CA");
    return Pki{directory + "/ca.pem",
               directory + "/ca.key",
               directory + "/server.pem",
               directory + "/server.key",
               directory + "/untrusted-ca.pem",
               directory + "/untrusted-server.pem",
               directory + "/untrusted-server.key"};
}

bool RecordedRequest::Has(const std::string& fieldPath) const
{
    for (const auto& [path, text] : fields) {
        if (path == fieldPath)
            return true;
    }
    return false;
}

std::optional<std::string> RecordedRequest::Value(const std::string& fieldPath) const
{
    for (const auto& [path, text] : fields) {
        if (path == fieldPath)
            return text;
    }
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::Values(const std::string& fieldPath) const
{
    std::vector<std::string> values;
    for (const auto& [path, text] : fields) {
        if (path == fieldPath)
            values.push_back(text.value_or("(nil)"));
    }
    return values;
}

std::optional<std::string> RecordedRequest::Header(const std::string& lowerCaseName) const
{
    const auto found = headers.find(lowerCaseName);
    if (found == headers.end())
        return std::nullopt;
    return found->second;
}

FakeService::FakeService(const Options& options)
    : scriptPath_(options.directory + "/script.json"), recordPath_(options.directory + "/requests.jsonl")
{
    WriteFileAtomically(scriptPath_, options.script);
    std::vector<std::string> arguments = {VEXHOLM_PYTHON3,
                                          VEXHOLM_FAKE_SERVICE_SCRIPT,
                                          "--listen",
                                          options.listen,
                                          "--cert",
                                          options.pki.certFile,
                                          "--key",
                                          options.pki.keyFile,
                                          "--untrusted-cert",
                                          options.pki.untrustedCertFile,
                                          "--untrusted-key",
                                          options.pki.untrustedKeyFile,
                                          "--script",
                                          scriptPath_,
                                          "--record",
                                          recordPath_,
                                          "--namespace",
                                          Soap::kServiceNamespace,
                                          "--lifetime",
                                          std::to_string(options.lifetimeSeconds)};
    std::vector<char*> argv = Argv(arguments);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        close(ends[0]);
        close(ends[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // The service ends with the test, whatever way the test ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        if (options.asAnotherMachine)
            Support::RunAsAnotherMachine();
        dup2(ends[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(ends[1]);
    output_ = ends[0];

    // The start line, however long a busy machine keeps the interpreter from starting: the wait ends
    // with the line or with the service's end, at the latest after its lifetime, by which it would
    // have ended by itself.
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(options.lifetimeSeconds);
    std::string line;
    pollfd ready{output_, POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int events = poll(&ready, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (events < 0 && errno == EINTR)
            continue;
        char buffer[256];
        const ssize_t count = events > 0 ? read(output_, buffer, sizeof buffer) : 0;
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
            Stop();
            throw std::runtime_error(std::string(events > 0 ? "the fake service ended before it listened"
                                                            : "the fake service did not start") +
                                     " (" + std::to_string(waited.count()) + " s after it was started)");
        }
        line.append(buffer, static_cast<std::size_t>(count));
    }
    std::istringstream words(line);
    std::string word, address;
    unsigned port = 0;
    words >> word >> address >> port;
    if (word != "listening" || port == 0 || port > 65535) {
        Stop();
        throw std::runtime_error("unexpected start line of the fake service: " + line);
    }
    port_ = static_cast<std::uint16_t>(port);
}

FakeService::~FakeService()
{
    Stop();
}

void FakeService::Stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (output_ >= 0) {
        close(output_);
        output_ = -1;
    }
}

std::string FakeService::Url(const std::string& host) const
{
    return "https://" + Address(host) + "/Halvern.asmx";
}

std::string FakeService::Address(const std::string& host) const
{
    return host + ":" + std::to_string(port_);
}

void FakeService::SetScript(const std::string& json)
{
    WriteFileAtomically(scriptPath_, json);
}

namespace {

// The requests the service has numbered but not recorded yet (big ones it still checks).
long Unrecorded(const std::string& recordPath)
{
    std::ifstream stream(recordPath + ".unrecorded");
    long count = 0;
    return stream >> count ? count : 0;
}

}  // namespace

std::vector<RecordedRequest> FakeService::Requests() const
{
    const std::lock_guard lock(recordMutex_);
    // A big request is answered before it is recorded: what came before the call is all recorded
    // once none is left, and the record is then put in the order the requests came.
    Support::WaitUntil([&] { return Unrecorded(recordPath_) == 0; }, std::chrono::seconds(120));
    std::ifstream stream(recordPath_, std::ios::binary);
    stream.seekg(recordRead_);
    for (std::string line; stream && std::getline(stream, line);) {
        // The service may be writing the last line still: it counts once its end is there.
        if (stream.eof())
            break;
        recordRead_ += static_cast<std::streamoff>(line.size()) + 1;
        json_error_t error;
        json_t* entry = json_loadb(line.data(), line.size(), 0, &error);
        if (!entry)
            throw std::runtime_error("unreadable record line: " + line);
        recorded_.push_back(ParseRecord(entry));
        json_decref(entry);
    }
    std::stable_sort(recorded_.begin(), recorded_.end(),
                     [](const RecordedRequest& one, const RecordedRequest& other) { return one.seq < other.seq; });
    return recorded_;
}

std::vector<RecordedRequest> FakeService::RequestsFor(const std::string& operation) const
{
    std::vector<RecordedRequest> requests;
    for (RecordedRequest& request : Requests()) {
        if (request.operation == operation)
            requests.push_back(std::move(request));
    }
    return requests;
}

}  // namespace ServiceTest
