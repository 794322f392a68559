// The pellar-server program itself: its options, its exit codes and its signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/codes.h"
#include "temp_dir.h"
#include "test_client.h"

// The child gets the test's environment, passed explicitly to posix_spawn.
extern char** environ;

namespace pellar::server {
namespace {

using testing::TempDir;

// The path is built from the build directory that the build defines as PELLAR_BINARY_DIR.
const std::string PROGRAM = std::string(PELLAR_BINARY_DIR) + "/src/server/pellar-server";

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Process starts the server binary and owns its pid until it is reaped. wait polls for the exit,
// and the destructor kills and reaps a child that was never reaped.
class Process {
public:
    // Runs the program with stdin from /dev/null and stdout, stderr into files.
    Process(const std::vector<std::string>& args, const std::filesystem::path& dir)
        : out_(dir / "stdout"), err_(dir / "stderr") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptors 0, 1 and 2 are opened in the child before the program runs, so the server
        // starts with an input that is already at its end.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> all{PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // a.data() gives the mutable char* that argv needs. The strings in all outlive the
        // posix_spawn call.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // On failure pid_ stays -1, so started() is false and neither the destructor nor signal
        // can touch an unrelated process.
        if (posix_spawn(&pid_, PROGRAM.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        // A child that has already been reaped is left alone, because its pid may already belong
        // to another process.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The exit code, or nothing when it has not exited within the time.
    std::optional<int> wait(Duration limit) {
        TimePoint deadline = Clock::now() + limit;
        while (!status_) {
            int st = 0;
            // WNOHANG makes this a poll. Between polls the loop sleeps 10 ms until the deadline.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                // A death by signal is reported as 128 plus the signal number, so SIGKILL (9)
                // becomes 137.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            } else if (Clock::now() >= deadline) {
                return std::nullopt;
            } else {
                ::usleep(10000);
            }
        }
        return status_;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class MainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests are skipped, not failed, when the binary has not been built.
        if (!std::filesystem::exists(PROGRAM)) GTEST_SKIP() << PROGRAM << " is not built";
    }
    TempDir dir_;
};

// Test names carry "server" so that the suite can be picked with ctest -R server.
using serverProgram = MainTest;

TEST_F(serverProgram, HelpListsTheOptionsAndExitsZero) {
    for (const char* h : {"-h", "--help", "-help"}) {
        Process p({h}, dir_.path());
        ASSERT_TRUE(p.started());
        EXPECT_EQ(p.wait(seconds(5)), 0) << h;
        EXPECT_NE(p.out().find("-max-upload-bytes"), std::string::npos) << h;
    }
}

TEST_F(serverProgram, BadOptionsPrintTheErrorAndTheListAndExitTwo) {
    // An unknown option, a non-numeric count and an option missing its value must each exit with
    // 2.
    for (std::vector<std::string> args : {std::vector<std::string>{"-bogus"}, {"-max-sessions=zero"}, {"-listen"}}) {
        Process p(args, dir_.path());
        ASSERT_TRUE(p.started());
        EXPECT_EQ(p.wait(seconds(5)), 2) << args[0];
        EXPECT_NE(p.err().find("-max-transfers"), std::string::npos) << args[0];
        // The error and the option list go to stderr, and stdout stays empty.
        EXPECT_TRUE(p.out().empty());
    }
}

TEST_F(serverProgram, RunsWithStdinClosedAndStopsOnSigterm) {
    std::string data = (dir_.path() / "data").string();
    // Port 0 lets the system pick the port, so the address has to be read back from the log.
    Process p({"-listen", "127.0.0.1:0", "--data=" + data}, dir_.path());
    ASSERT_TRUE(p.started());
    // The log's first line: "... listening on 127.0.0.1:PORT, data in ...".
    const std::string marker = "listening on ";
    std::string log, address;
    TimePoint deadline = Clock::now() + seconds(5);
    while (address.empty() && Clock::now() < deadline) {
        log = p.err();
        size_t at = log.find(marker);
        // The address runs from just after the marker up to the next comma, and the loop retries
        // every 10 ms until that comma has been written.
        size_t end = at == std::string::npos ? at : log.find(',', at);
        if (end != std::string::npos) {
            address = log.substr(at + marker.size(), end - at - marker.size());
        } else {
            ::usleep(10000);
        }
    }
    // rfind at position 0 checks that the address starts with the loopback prefix.
    ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << log;
    auto c = testing::TestClient::dial(address);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->connect(true));
    EXPECT_EQ(c->request(CMD_PING), "[server] pong");
    // Stdin is /dev/null, so a server still running after 100 ms shows that the end of input does
    // not stop it.
    EXPECT_FALSE(p.wait(milliseconds(100))) << "stopped at the end of its input";
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(seconds(5)), 0);
    EXPECT_NE(p.err().find("stopped"), std::string::npos);
    // The data folder given with --data is where the server creates store.sqlite3.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data) / "store.sqlite3"));
}

TEST_F(serverProgram, AnAddressInUseIsAnErrorExitOne) {
    // The socket holds its port for the whole test, so the server's bind to it fails.
    auto taken = UdpSocket::listen("127.0.0.1:0");
    ASSERT_TRUE(taken.ok());
    Process p({"-listen=" + taken.value()->localAddress(), "-data=" + (dir_.path() / "d").string()}, dir_.path());
    ASSERT_TRUE(p.started());
    // A bind failure exits with 1, distinct from the 2 used for bad options.
    EXPECT_EQ(p.wait(seconds(5)), 1);
    EXPECT_NE(p.err().find("bind"), std::string::npos) << p.err();
}

}  // namespace
}  // namespace pellar::server
