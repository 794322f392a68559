/*
 * Applies a session's sealing state to datagrams: open and seal pass data through in the clear
 * until the state is Sealed, while keyExchange and confirm move the state from Plain through
 * AwaitingConfirm to Sealed.
 */
#include "server/secure_channel.h"

#include "protocol/codes.h"
#include "protocol/messages.h"

namespace pellar::server {

SecureChannel::Incoming SecureChannel::open(ByteView datagram) const {
    // Both Plain and AwaitingConfirm pass input through unopened, so the client's first [24]
    // arrives as a plain datagram.
    if (state_ != State::Sealed) return {Incoming::Kind::Process, Bytes(datagram.begin(), datagram.end())};
    auto opened = crypto_->Decrypt(datagram);
    if (opened.ok()) return {Incoming::Kind::Process, std::move(opened.value())};
    // A bare [24] is far too short to be sealed: it is the client asking again.
    if (datagram.size() == 1 && datagram[0] == CMD_KEY_CONFIRM) return {Incoming::Kind::RepeatConfirm, {}};
    return {Incoming::Kind::Drop, {}};
}

Result<Bytes> SecureChannel::keyExchange(ByteView peerPublicKey) {
    if (state_ == State::Sealed) return Error("the session is already sealed");
    if (!crypto_) {
        auto made = EncryptionManager::NewEncryptionManager();
        if (!made.ok()) return Error("key exchange", made.error());
        crypto_ = std::move(made.value());
    }
    if (auto err = crypto_->SetSharedSecret(peerPublicKey)) {
        // A failed shared secret drops the state back to Plain, even from AwaitingConfirm.
        state_ = State::Plain;
        return Error("key exchange", *err);
    }
    state_ = State::AwaitingConfirm;
    return makeDatagram(CMD_KEY_EXCHANGE, crypto_->GetPublicKey());
}

std::optional<Bytes> SecureChannel::confirm() {
    if (state_ != State::AwaitingConfirm) return std::nullopt;
    // The state is Sealed before this reply is returned, so passing the reply through seal would
    // seal it.
    state_ = State::Sealed;
    return makeDatagram(CMD_KEY_CONFIRM);
}

Result<Bytes> SecureChannel::seal(ByteView plain) const {
    if (state_ != State::Sealed) return Bytes(plain.begin(), plain.end());
    return crypto_->Encrypt(plain);
}

}  // namespace pellar::server
