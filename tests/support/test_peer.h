// A scripted PELLAR server on 127.0.0.1 for tests: it completes or refuses each step
// of the handshake and key exchange, seals and opens with its own encryption manager,
// sends any datagram and hands every datagram it receives to the test.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>

#include "common/time.h"
#include "net/udp_socket.h"
#include "protocol/bytes.h"
#include "security/encryption_manager.h"

namespace pellar::testing {

class TestPeer {
public:
    TestPeer();

    // "127.0.0.1:port"
    std::string address() const { return address_; }

    // The wire as it is: no sealing, no opening.
    std::optional<Bytes> receiveRaw(Duration timeout = seconds(3));
    void sendRaw(ByteView datagram);

    // The server's side of connecting: SYN in, SYN-ACK out, ACK in.
    void serveHandshake();
    // The key exchange: the client's key in, ours out, confirmation each way. From here
    // on send() seals and receive() opens.
    void serveKeyExchange();

    // Datagrams after connecting, sealed while encrypted.
    std::optional<Bytes> receive(Duration timeout = seconds(3));
    // The next datagram whose code is `code`, skipping heartbeats and anything else.
    std::optional<Bytes> receiveCode(uint8_t code, Duration timeout = seconds(3));
    void send(ByteView plain);
    void send(uint8_t code, ByteView payload);
    Bytes seal(ByteView plain) const;

    // True when nothing but heartbeats arrived for `quiet`.
    bool silentFor(Duration quiet);

    bool encrypted() const { return encrypted_; }
    EncryptionManager& keys() { return *keys_; }

private:
    std::unique_ptr<UdpSocket> socket_;
    std::string address_;
    sockaddr_storage client_{};
    bool haveClient_ = false;
    std::unique_ptr<EncryptionManager> keys_;
    bool encrypted_ = false;
};

}  // namespace pellar::testing
