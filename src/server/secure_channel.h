// The sealing state of one session. The key exchange runs in the clear: the client's
// [23]+key, our [23]+key as the very next datagram, the client's [24], our plain [24].
// From our [24] on, every datagram is sealed both ways. A client that never starts
// the exchange stays in the clear.
#pragma once

#include <memory>
#include <optional>

#include "common/error.h"
#include "protocol/bytes.h"
#include "security/encryption_manager.h"

namespace pellar::server {

class SecureChannel {
public:
    enum class State {
        Plain,            // no exchange, or one not finished
        AwaitingConfirm,  // our key went out; waiting for the client's [24]
        Sealed,
    };

    State state() const { return state_; }
    bool sealed() const { return state_ == State::Sealed; }

    // What to do with a datagram that came in.
    struct Incoming {
        enum class Kind {
            Process,         // `datagram` is the plain datagram to handle
            Drop,            // failed to open on a sealed channel
            RepeatConfirm,   // a plain [24] again: our plain [24] reply was lost
        };
        Kind kind;
        Bytes datagram;
    };
    Incoming open(ByteView datagram) const;

    // Takes the client's public key and gives the plain [23]+key reply. A repeated
    // [23] (our reply lost) gets the same key pair again.
    Result<Bytes> keyExchange(ByteView peerPublicKey);

    // The client's [24] while our key is out: gives the plain [24] reply, after
    // which the channel is sealed. Nothing when no exchange is under way.
    std::optional<Bytes> confirm();

    // The datagram as it goes on the wire: sealed once the channel is.
    Result<Bytes> seal(ByteView plain) const;

private:
    State state_ = State::Plain;
    std::unique_ptr<EncryptionManager> crypto_;
};

}  // namespace pellar::server
