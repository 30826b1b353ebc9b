// Starts the fake management service (fake_service.py) for one test and reads what it
// recorded. See fake_service.py for the script format.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ios>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ServiceTest {

// Runs a program with arguments, its output to /dev/null; its exit status, or -1.
int RunProgram(const std::vector<std::string>& arguments);

// Throw-away certificates: a CA and a server certificate for the host names, and a second,
// untrusted CA with a certificate for the same names.
struct Pki {
    std::string caFile;
    std::string caKeyFile;
    std::string certFile;
    std::string keyFile;
    std::string untrustedCaFile;
    std::string untrustedCertFile;
    std::string untrustedKeyFile;
};
// Made with openssl in the directory; throws std::runtime_error when that fails.
Pki MakePki(const std::string& directory, const std::vector<std::string>& hostNames);

// The fields of a request, in document order: each its path of local names ("cpuHistory/CPUPercentage/int")
// and its text, none for an element marked nil. Read-only, and shared by the copies of a request, so
// that copying a request of tens of thousands of fields costs nothing.
class FieldList {
public:
    using Field = std::pair<std::string, std::optional<std::string>>;

    FieldList() = default;
    explicit FieldList(std::vector<Field> fields)
        : fields_(std::make_shared<const std::vector<Field>>(std::move(fields)))
    {
    }
    std::size_t size() const { return fields_ ? fields_->size() : 0; }
    bool empty() const { return size() == 0; }
    std::vector<Field>::const_iterator begin() const { return All().begin(); }
    std::vector<Field>::const_iterator end() const { return All().end(); }
    const Field& operator[](std::size_t index) const { return All()[index]; }

private:
    const std::vector<Field>& All() const
    {
        static const std::vector<Field> none;
        return fields_ ? *fields_ : none;
    }

    std::shared_ptr<const std::vector<Field>> fields_;
};

struct RecordedRequest {
    int seq = 0;
    // When the fake recorded it (before its reply), on the monotonic clock (steady_clock's).
    std::chrono::steady_clock::time_point at;
    int connection = 0;
    std::string operation;  // empty when the request was refused before its Body was read
    std::string action;     // the SOAPAction header
    std::string path;
    std::string body;  // as the service records it: empty past 1 MiB
    std::string error;  // why the fake refused it; empty when it passed every check
    std::map<std::string, std::string> headers;  // lower-case names
    // Every element under the operation element.
    FieldList fields;

    bool Has(const std::string& fieldPath) const;
    // The text of the first field at the path; none when absent or nil.
    std::optional<std::string> Value(const std::string& fieldPath) const;
    // The texts of all fields at the path, in order.
    std::vector<std::string> Values(const std::string& fieldPath) const;
    std::optional<std::string> Header(const std::string& lowerCaseName) const;
};

class FakeService {
public:
    struct Options {
        std::string directory;  // for the script and the record
        Pki pki;
        std::string script = "{}";
        std::string listen = "127.0.0.1";
        int lifetimeSeconds = 300;
        // Beside a daemon in a session of its own: the service as another machine
        // (support/peer_priority.h).
        bool asAnotherMachine = false;
    };

    // Starts it and waits until it listens; throws std::runtime_error when it does not start.
    explicit FakeService(const Options& options);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t Port() const { return port_; }
    // "https://<host>:<port>/Halvern.asmx"
    std::string Url(const std::string& host) const;
    // "<host>:<port>", as a custom server address.
    std::string Address(const std::string& host) const;
    // Replaces the script; the next request sees it.
    void SetScript(const std::string& json);
    std::vector<RecordedRequest> Requests() const;
    std::vector<RecordedRequest> RequestsFor(const std::string& operation) const;

private:
    void Stop();

    std::string scriptPath_;
    std::string recordPath_;
    // The requests read from the record so far, and where the next one starts: each line is read
    // once, however often the requests are asked for.
    mutable std::mutex recordMutex_;
    mutable std::vector<RecordedRequest> recorded_;
    mutable std::streamoff recordRead_ = 0;
    pid_t pid_ = -1;
    int output_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace ServiceTest
