// Command codes of the PELLAR datagram protocol: one byte, first in every datagram.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellar {

constexpr uint8_t CMD_BROADCAST = 2;
constexpr uint8_t CMD_STATUS = 3;
constexpr uint8_t CMD_PROCESS_DATA = 4;
constexpr uint8_t CMD_TIME = 5;
constexpr uint8_t CMD_SET_USERNAME = 6;
constexpr uint8_t CMD_ECHO = 7;
constexpr uint8_t CMD_LIST_USERS = 8;
constexpr uint8_t CMD_PRIVATE_MSG = 9;
constexpr uint8_t CMD_CONNECT_SYN = 16;
constexpr uint8_t CMD_CONNECT_SYN_ACK = 17;
constexpr uint8_t CMD_CONNECT_ACK = 18;
constexpr uint8_t CMD_HEARTBEAT = 19;
constexpr uint8_t CMD_DISCONNECT = 20;
constexpr uint8_t CMD_PING = 21;
constexpr uint8_t CMD_PONG = 22;  // never sent or tested by the client
constexpr uint8_t CMD_KEY_EXCHANGE = 23;
constexpr uint8_t CMD_KEY_CONFIRM = 24;
constexpr uint8_t CMD_SERVER_HEARTBEAT = 25;
constexpr uint8_t CMD_DB_STORE = 32;
constexpr uint8_t CMD_DB_RETRIEVE = 33;
constexpr uint8_t CMD_DB_LIST = 34;
constexpr uint8_t CMD_ROLL_DICE = 35;
constexpr uint8_t CMD_EIGHT_BALL = 36;
constexpr uint8_t CMD_VERSION = 48;
constexpr uint8_t CMD_HELP = 49;
constexpr uint8_t CMD_FILE_START = 64;
constexpr uint8_t CMD_FILE_CHUNK = 65;
constexpr uint8_t CMD_FILE_ACK = 66;
constexpr uint8_t CMD_FILE_GET = 67;
constexpr uint8_t CMD_FILE_LIST = 68;
constexpr uint8_t CMD_FILE_REQUEST_CHUNKS = 69;
constexpr uint8_t CMD_FILE_DOWNLOAD_ACK = 70;  // declared only: downloads acknowledge with CMD_FILE_ACK
constexpr uint8_t CMD_FILE_DELETE = 71;
constexpr uint8_t CMD_SERVER_ANNOUNCEMENT = 80;
constexpr uint8_t ENCRYPTED_MARKER = 255;  // declared only: sealed datagrams carry no marker

// Bytes of file data in one chunk.
constexpr size_t CHUNK_SIZE = 1024;

// Size of a sealed envelope beyond the plain datagram: 12-byte nonce, 16-byte tag.
constexpr size_t NONCE_SIZE = 12;
constexpr size_t TAG_SIZE = 16;
constexpr size_t SEAL_OVERHEAD = NONCE_SIZE + TAG_SIZE;

// Uncompressed P-256 public key: 0x04, X, Y.
constexpr size_t PUBLIC_KEY_SIZE = 65;

// Read buffers: while connecting, and afterwards.
constexpr size_t CONNECT_BUFFER_SIZE = 1024;
constexpr size_t RECEIVE_BUFFER_SIZE = 8192;

// Codes from the server that are messages to the client; every other datagram from
// the server is a text reply as a whole.
constexpr bool isServerMessageCode(uint8_t code) {
    return code == CMD_DISCONNECT || code == CMD_SERVER_HEARTBEAT || code == CMD_FILE_START ||
           code == CMD_FILE_CHUNK || code == CMD_FILE_ACK || code == CMD_SERVER_ANNOUNCEMENT;
}

}  // namespace pellar
