/*
 * Encodes and parses the protocol's payloads as flat byte strings: numbers big-endian, short names
 * behind one length byte, free text to the payload's end. Each parser checks only the lengths its
 * layout needs. The chunk parsers' data views point into the caller's payload, which must outlive
 * them.
 */
#include "protocol/messages.h"

#include "protocol/codes.h"

namespace pellar {

// The code byte always comes first, so an empty payload gives a one-byte datagram.
Bytes makeDatagram(uint8_t code, ByteView payload) {
    Bytes out;
    out.reserve(1 + payload.size());
    out.push_back(code);
    appendBytes(out, payload);
    return out;
}

Bytes privateMessagePayload(std::string_view recipient, std::string_view message) {
    Bytes out;
    appendText(out, recipient);
    out.push_back('\n');
    appendText(out, message);
    return out;
}

std::optional<PrivateMessage> parsePrivateMessage(ByteView payload) {
    std::string text = toText(payload);
    // Splits at the first line feed only: "bob\nhi\nyou" gives recipient "bob" and message
    // "hi\nyou". Text with no line feed gives nothing.
    size_t nl = text.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    return PrivateMessage{text.substr(0, nl), text.substr(nl + 1)};
}

Bytes fileStartPayload(uint32_t totalChunks, std::string_view filename) {
    Bytes out;
    out.reserve(4 + filename.size());
    appendU32(out, totalChunks);
    appendText(out, filename);
    return out;
}

std::optional<FileStart> parseFileStart(ByteView payload) {
    if (payload.size() < 4) return std::nullopt;
    // Exactly four bytes is accepted and gives an empty file name.
    return FileStart{readU32(payload), toText(payload.subspan(4))};
}

Bytes uploadChunkPayload(uint32_t index, std::string_view transferId, ByteView data) {
    Bytes out;
    out.reserve(5 + transferId.size() + data.size());
    // Layout for index 1, identity "ab" and three data bytes: 00 00 00 01, 02, 'a' 'b', then the
    // data, ten bytes in all.
    appendU32(out, index);
    out.push_back(static_cast<uint8_t>(transferId.size()));
    appendText(out, transferId);
    appendBytes(out, data);
    return out;
}

std::optional<UploadChunk> parseUploadChunk(ByteView payload) {
    if (payload.size() < 5) return std::nullopt;
    size_t idLength = payload[4];
    // The identity must fit wholly; the data after it may be empty.
    if (payload.size() < 5 + idLength) return std::nullopt;
    return UploadChunk{readU32(payload), toText(payload.subspan(5, idLength)), payload.subspan(5 + idLength)};
}

Bytes uploadAckDatagram(uint32_t index) {
    Bytes out{CMD_FILE_ACK};
    appendU32(out, index);
    return out;
}

std::optional<uint32_t> parseUploadAck(ByteView datagram) {
    if (datagram.size() != 5 || datagram[0] != CMD_FILE_ACK) return std::nullopt;
    return readU32(datagram, 1);
}

Bytes downloadChunkPayload(uint32_t index, ByteView data) {
    Bytes out;
    out.reserve(4 + data.size());
    appendU32(out, index);
    appendBytes(out, data);
    return out;
}

std::optional<DownloadChunk> parseDownloadChunk(ByteView payload) {
    if (payload.size() < 4) return std::nullopt;
    return DownloadChunk{readU32(payload), payload.subspan(4)};
}

namespace {

Bytes namedIndices(std::string_view filename, std::span<const uint32_t> indices) {
    Bytes out;
    out.reserve(1 + filename.size() + 4 * indices.size());
    // File "f" with index 7 encodes as 01, 'f', 00 00 00 07: six bytes.
    out.push_back(static_cast<uint8_t>(filename.size()));
    appendText(out, filename);
    for (uint32_t i : indices) appendU32(out, i);
    return out;
}

}  // namespace

Bytes downloadAckPayload(std::string_view filename, uint32_t index) {
    return namedIndices(filename, std::span<const uint32_t>(&index, 1));
}

Bytes requestChunksPayload(std::string_view filename, std::span<const uint32_t> indices) {
    return namedIndices(filename, indices);
}

std::optional<NamedIndices> parseNamedIndices(ByteView payload) {
    if (payload.empty()) return std::nullopt;
    size_t nameLength = payload[0];
    if (payload.size() < 1 + nameLength) return std::nullopt;
    ByteView rest = payload.subspan(1 + nameLength);
    // At least one whole index must follow the name, so a payload with a name alone, or with a
    // partial index, is rejected.
    if (rest.empty() || rest.size() % 4 != 0) return std::nullopt;
    NamedIndices out{toText(payload.subspan(1, nameLength)), {}};
    for (size_t off = 0; off < rest.size(); off += 4) out.indices.push_back(readU32(rest, off));
    return out;
}

}  // namespace pellar
