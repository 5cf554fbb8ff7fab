// A child process for end-to-end tests: its standard output and error merged
// and collected as it runs, so a test can wait for a console line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harness {

struct ChildOptions {
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
    bool close_output = false;  // start with standard output and error closed
    std::string cwd;
};

class Child {
public:
    Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~Child();  // kills the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits until the output holds `text`; false after `seconds` or when the child ended without it.
    bool wait_for(const std::string& text, double seconds);
    std::string output() const;
    void signal(int sig);
    // The exit status (128 + signal for a signalled child), or nothing after `seconds`.
    std::optional<int> wait_exit(double seconds);
    pid_t pid() const { return pid_; }

private:
    void reap_if_done();
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool eof_ = false;
    std::atomic<bool> stop_{false};
    std::optional<int> status_;
};

}  // namespace harness
