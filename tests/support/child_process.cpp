/*
 * Starts a program with posix_spawn, wiring its standard input, output and error to the member
 * pipes, then reaps it by polling waitpid. Waiting also gives both output readers time to reach
 * end of file, so the captured text is complete.
 */
#include "support/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace pellar::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 copies carry no close-on-exec flag, so only descriptors 0 to 2 reach the child, and the
    // original pipe ends close on exec.
    posix_spawn_file_actions_adddup2(&actions, input_.fd(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_.fd(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_.fd(), 2);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A failed spawn leaves pid_ at -1. Then wait returns nothing, and kill and the destructor do
    // nothing.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child holds the only write ends now: its output ends when it does.
    out_.releaseWriteEnd();
    err_.releaseWriteEnd();
}

ChildProcess::~ChildProcess() {
    // Only a child that has not been reaped is killed. It is then waited for so that it does not
    // remain unreaped.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait(seconds(5));
    }
}

std::optional<int> ChildProcess::wait(Duration timeout) {
    if (status_ || pid_ <= 0) return status_;
    const TimePoint deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int raw = 0;
        pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            // A normal exit gives its exit code, and a signal gives 128 plus the signal number:
            // SIGKILL (9) gives 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            out_.waitClosed(seconds(2));
            err_.waitClosed(seconds(2));
            return status_;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return std::nullopt;
}

void ChildProcess::kill(int signal) {
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

}  // namespace pellar::testing
