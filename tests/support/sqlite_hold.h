// Holds a transaction on an SQLite database from another process, the real sqlite3 tool, until the
// test lets it go: "BEGIN; SELECT ..." holds a read, "BEGIN EXCLUSIVE" a write, as another reader
// or writer of the file would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "support/wait.h"

namespace Support {

class SqliteHold {
public:
    SqliteHold(std::string database, std::string statements)
        : database_(std::move(database)), statements_(std::move(statements))
    {
    }
    ~SqliteHold() { Release(); }
    SqliteHold(const SqliteHold&) = delete;
    SqliteHold& operator=(const SqliteHold&) = delete;

    // Runs the statements and waits until they are done: empty then, with the transaction held;
    // else what the tool printed.
    std::string Start()
    {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            return "pipe";
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return "pipe";
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::dup2(output[1], STDERR_FILENO);
            ::execl("/usr/bin/sqlite3", "sqlite3", "-batch", database_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        const int reading = output[0];
        const std::string script = statements_ + "\n.print held\n";
        const bool written = child_ > 0 && ::write(input_, script.data(), script.size()) == ssize_t(script.size());
        std::string printed;
        const auto deadline = std::chrono::steady_clock::now() + kGenerousDeadline;
        while (written && printed.find("held\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{reading, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char buffer[256];
            const ssize_t got = ::read(reading, buffer, sizeof buffer);
            if (got <= 0)
                break;
            printed.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(reading);
        return printed.find("held\n") != std::string::npos && printed.find("Error") == std::string::npos
            ? std::string()
            : "sqlite3: " + printed;
    }

    // Ends the tool, and with it the transaction.
    void Release()
    {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
        if (child_ > 0) {
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
        child_ = -1;
    }

private:
    std::string database_;
    std::string statements_;
    pid_t child_ = -1;
    int input_ = -1;
};

}  // namespace Support
