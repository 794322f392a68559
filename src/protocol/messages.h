// Pure encoders and decoders of the protocol's datagrams and payloads: bytes in,
// bytes out. Used by the client and the server alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"

namespace pellar {

// A plain datagram: the code byte, then the payload.
Bytes makeDatagram(uint8_t code, ByteView payload);
inline Bytes makeDatagram(uint8_t code) { return makeDatagram(code, ByteView{}); }

// Private message payload: recipient, one line feed, message.
Bytes privateMessagePayload(std::string_view recipient, std::string_view message);
struct PrivateMessage {
    std::string recipient;
    std::string message;
};
std::optional<PrivateMessage> parsePrivateMessage(ByteView payload);

// CMD_FILE_START: chunk count, then the file name to the end. The same layout serves
// the upload start request and the download announcement.
struct FileStart {
    uint32_t totalChunks = 0;
    std::string filename;
};
Bytes fileStartPayload(uint32_t totalChunks, std::string_view filename);
std::optional<FileStart> parseFileStart(ByteView payload);  // needs at least 4 bytes

// Upload chunk, client to server: index, transfer identity (length byte first), data.
constexpr size_t MAX_TRANSFER_ID = 255;
struct UploadChunk {
    uint32_t index = 0;
    std::string transferId;
    ByteView data;  // points into the parsed payload
};
Bytes uploadChunkPayload(uint32_t index, std::string_view transferId, ByteView data);
std::optional<UploadChunk> parseUploadChunk(ByteView payload);

// Upload acknowledgement, server to client: exactly 5 bytes, code and index.
Bytes uploadAckDatagram(uint32_t index);
std::optional<uint32_t> parseUploadAck(ByteView datagram);

// Download chunk, server to client: index, then data.
struct DownloadChunk {
    uint32_t index = 0;
    ByteView data;
};
Bytes downloadChunkPayload(uint32_t index, ByteView data);
std::optional<DownloadChunk> parseDownloadChunk(ByteView payload);  // needs at least 4 bytes

// Download acknowledgement and request for missing chunks, client to server: the
// name (length byte first), then one index or up to 250 indices.
constexpr size_t MAX_DOWNLOAD_NAME = 255;
constexpr size_t MAX_INDICES_PER_REQUEST = 250;
Bytes downloadAckPayload(std::string_view filename, uint32_t index);
Bytes requestChunksPayload(std::string_view filename, std::span<const uint32_t> indices);

struct NamedIndices {
    std::string filename;
    std::vector<uint32_t> indices;
};
// Parses either form; the acknowledgement carries exactly one index.
std::optional<NamedIndices> parseNamedIndices(ByteView payload);

}  // namespace pellar
