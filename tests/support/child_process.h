// A program started for an end-to-end test, with its standard input a pipe and its
// standard output and error captured. It is killed if still running when destroyed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/captured_output.h"

namespace pellar::testing {

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workDir = "");
    ~ChildProcess();

    void write(std::string_view text) { input_.write(text); }
    void closeInput() { input_.close(); }
    const CapturedOutput& out() const { return out_; }
    const CapturedOutput& err() const { return err_; }

    // The exit status, or nothing when the program still runs after `timeout`. Once it
    // has ended, its output is complete.
    std::optional<int> wait(Duration timeout);
    void kill(int signal);
    pid_t pid() const { return pid_; }

private:
    InputPipe input_;
    CapturedOutput out_;
    CapturedOutput err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace pellar::testing
