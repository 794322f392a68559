/*
 * Builds the client from its configuration, starts its four tasks, and shuts them down by raising
 * the quit signal, which wakes the console reader, any acknowledgement waiter and any pending
 * request.
 */
#include "client/client.h"

namespace pellar {

// escapeControls, when unset, defaults to whether outputFd is a terminal.
Client::Client(ClientConfig config)
    : timings_(config.timings),
      downloadsDir_(config.downloadsDir),
      console_(config.outputFd, config.escapeControls.value_or(Console::isTerminal(config.outputFd))),
      inputFd_(config.inputFd),
      username_(config.username),
      serverAddr_(config.serverAddr) {}

Client::~Client() {
    // Stopping first wakes tasks blocked on input, a reply or the socket, so that joinAll can
    // return.
    Stop();
    tasks_.joinAll();
}

void Client::Stop() {
    raiseQuit();
    Close();
}

void Client::Run() {
    tasks_.start([this] { handleServerMessages(); });
    tasks_.start([this] { handleUserInput(); });
    tasks_.start([this] { handleHeartbeats(); });
    tasks_.start([this] { checkServerLiveness(); });
    quitChan_.wait();
    console_.write("Disconnecting from server...\n");
}

void Client::Close() {
    if (conn_) conn_->close();
}

void Client::raiseQuit() {
    // When raise reports false, nothing is woken, so the wake-ups run only on a raise that
    // succeeds.
    if (!quitChan_.raise()) return;
    // Wake whatever waits for input, a reply or an acknowledgement.
    stopWake_.signal();
    ackChan_.wakeWaiters();
    // The lock keeps responseChan_ from being swapped while it is woken.
    std::lock_guard lock(responseLock_);
    if (responseChan_) responseChan_->wakeWaiters();
}

std::string Client::username() const {
    std::lock_guard lock(usernameMutex_);
    return username_;
}

void Client::touchServerActivity() { lastServerActivity_.store(toNanos(Clock::now())); }

}  // namespace pellar
