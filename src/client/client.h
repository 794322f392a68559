// The one client of a running process: the socket to the server, the tasks that
// share it, and the queues and locks between them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/timings.h"
#include "common/bounded_queue.h"
#include "common/console.h"
#include "common/error.h"
#include "common/one_shot.h"
#include "common/task_group.h"
#include "common/wake_fd.h"
#include "net/udp_socket.h"
#include "protocol/bytes.h"
#include "security/encryption_manager.h"

namespace pellar {

struct ClientConfig {
    std::string serverAddr = "127.0.0.1:8080";
    std::string username;
    int inputFd = 0;
    int outputFd = 1;
    // Escape terminal controls in text from the server; by default when the output
    // is a terminal.
    std::optional<bool> escapeControls;
    std::string downloadsDir = "downloads";
    Timings timings;
};

// A running download as the receive loop sees it.
struct FileDownload {
    static constexpr size_t QUEUE_CAPACITY = 200;

    explicit FileDownload(uint32_t totalChunks, uint64_t order) : TotalChunks(totalChunks), order(order) {}

    const uint32_t TotalChunks;
    BoundedQueue<Bytes> Chunks{QUEUE_CAPACITY};
    const uint64_t order;                  // registration order: chunks go to the newest
    std::atomic<bool> superseded{false};   // a later announcement of the same name took over
};

class Client {
public:
    static constexpr size_t ACK_QUEUE_CAPACITY = 100;
    static constexpr size_t RECEIVE_BATCH = 32;  // datagrams taken from the socket per read
    static constexpr size_t MAX_DOWNLOADS = 4;
    static constexpr uint32_t MAX_DOWNLOAD_CHUNKS = 1048576;

    explicit Client(ClientConfig config);
    // Ends every task and joins it.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Dials the server, runs the handshake and the key exchange.
    Status Connect();
    // Starts the client's tasks and returns once the quit signal is raised.
    void Run();
    // Closes the socket: a pending read fails and every later send fails.
    void Close();
    // Ends the client quietly from outside: raises the quit signal and closes the socket.
    void Stop();

    // Sends one datagram and forgets it; failures are reported on the console.
    void sendCommand(uint8_t cmd, ByteView payload);
    // Sends one datagram of code `cmd` for each payload, all with one system call.
    void sendCommands(uint8_t cmd, std::span<const ByteView> payloads);
    // Sends a request and waits up to `timeout` for the next text reply.
    Result<Bytes> sendAndReceive(uint8_t cmd, ByteView payload, Duration timeout);

    Console& console() { return console_; }
    std::string username() const;
    bool isEncrypted() const { return isEncrypted_; }
    bool quitRaised() const { return quitChan_.isRaised(); }

private:
    // connect.cpp
    Status handshake();
    Status performKeyExchange();

    // send.cpp
    bool encryptionActive() const;

    // receive.cpp
    void handleServerMessages();
    // Opens and routes one datagram; chunk payloads are gathered in `chunks`. False
    // once the client must stop reading.
    bool handleDatagram(ByteView received, std::vector<Bytes>& chunks);
    void dispatch(Bytes data);
    void handToRequest(Bytes data, bool pending);
    // Hands the gathered chunk payloads to the newest download, and empties `chunks`.
    void handToDownload(std::vector<Bytes>& chunks);

    // console_input.cpp
    void handleUserInput();
    void handleLine(std::string_view line);
    void ping();
    void quit();

    // heartbeat.cpp
    void handleHeartbeats();
    void checkServerLiveness();

    // upload.cpp
    void startUpload(std::string filePath);
    void sendFile(const std::string& filePath);

    // download.cpp
    void startDownload(ByteView startPayload);
    void receiveFile(std::string filename, std::shared_ptr<FileDownload> download);
    void unregisterDownload(const std::string& filename, const std::shared_ptr<FileDownload>& download);

    // client.cpp
    void raiseQuit();
    void touchServerActivity();

    const Timings timings_;
    const std::string downloadsDir_;
    Console console_;
    const int inputFd_;

    std::unique_ptr<UdpSocket> conn_;
    mutable std::mutex usernameMutex_;  // the console writes it; callers may read it
    std::string username_;
    const std::string serverAddr_;
    OneShot quitChan_;
    WakeFd stopWake_;  // signalled with the quit signal, to wake the console reader
    BoundedQueue<uint32_t> ackChan_{ACK_QUEUE_CAPACITY};

    std::shared_ptr<BoundedQueue<Bytes>> responseChan_;  // the pending-request slot
    std::mutex responseLock_;
    std::mutex requestSerial_;  // one request waits on the slot at a time

    std::mutex transferLock_;
    std::atomic<int64_t> lastServerActivity_{0};

    std::map<std::string, std::shared_ptr<FileDownload>> activeDownloads_;
    std::mutex downloadMutex_;
    uint64_t downloadsRegistered_ = 0;  // under downloadMutex_

    std::unique_ptr<EncryptionManager> encMgr_;
    bool isEncrypted_ = false;

    TaskGroup tasks_;  // last: joined first on destruction
};

}  // namespace pellar
