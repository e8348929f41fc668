// The Rill broker protocol: constants, route keys, the message record, the framing primitives,
// the authentication exchange, the data-connection opening and the command encodings.
//
// Every integer on the wire is unsigned and big-endian, except the hop identifiers of a message
// record, which travel in the host's native byte order. Each primitive writes its length (or
// value) and its data as separate writes, in that order. No primitive retries: every failure is
// returned to the caller, which drops the connection.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/rill/conn.hpp"

namespace rill {

// First words of the two connection kinds (32 bits).
inline constexpr std::uint32_t rill_PROTO_CMD_MODE = 0xcc50cafe;
inline constexpr std::uint32_t rill_PROTO_DATA_MODE = 0xcc50face;
inline constexpr std::uint32_t rill_PROTO_PEER_MODE = 0xcc50feed;  // never used by this client

// Command codes (16 bits).
inline constexpr std::uint16_t rill_PROTO_AUTH_CMD = 0xaaaa;
inline constexpr std::uint16_t rill_PROTO_AUTH_PLAIN = 0x0000;
inline constexpr std::uint16_t rill_PROTO_AUTH_RESP = 0xaa00;
inline constexpr std::uint16_t rill_PROTO_ERROR = 0xeeee;
inline constexpr std::uint16_t rill_PROTO_HBREQ = 0x4848;
inline constexpr std::uint16_t rill_PROTO_HB = 0xbea7;
inline constexpr std::uint16_t rill_PROTO_BINDREQ = 0xb170;
inline constexpr std::uint16_t rill_PROTO_BIND = 0xb171;
inline constexpr std::uint16_t rill_PROTO_UNBINDREQ = 0x071b;
inline constexpr std::uint16_t rill_PROTO_UNBIND = 0x171b;
inline constexpr std::uint16_t rill_PROTO_STATUSREQ = 0xc7a7;
inline constexpr std::uint16_t rill_PROTO_STATUS = 0x57a7;

// Longest exchange, route, sender or authentication key, in bytes.
inline constexpr std::size_t RILL_MAX_RK_LEN = 127;
// Longest payload this client accepts from the broker. The wire allows 32-bit lengths; a larger
// announced length fails the read before anything is allocated for it.
inline constexpr std::uint32_t RILL_MAX_PAYLOAD_LEN = 64u << 20;
// Most key/value pairs accepted in one status reply.
inline constexpr std::size_t RILL_MAX_STATUS_ENTRIES = 4096;
// Longest text a short command carries (its length is 16 bits).
inline constexpr std::size_t RILL_MAX_SHORT_LEN = 0xffff;

// A route key: a name of at most RILL_MAX_RK_LEN bytes in fixed storage.
struct rill_rk {
  std::array<std::uint8_t, RILL_MAX_RK_LEN> Name{};
  std::uint8_t Len = 0;  // bytes of Name in use, 0..RILL_MAX_RK_LEN

  std::string_view View() const {
    return {reinterpret_cast<const char*>(Name.data()), Len <= RILL_MAX_RK_LEN ? Len : 0u};
  }
  std::string String() const { return std::string(View()); }
  friend bool operator==(const rill_rk& a, const rill_rk& b) { return a.View() == b.View(); }
};

// A route key holding the first RILL_MAX_RK_LEN bytes of `text` (all of it when shorter).
rill_rk Rk(std::string_view text);

// A message identifier: 16 bytes.
struct rill_msgid {
  std::array<std::uint8_t, 16> d{};
  friend bool operator==(const rill_msgid&, const rill_msgid&) = default;
};

struct Message {
  std::vector<std::uint32_t> Hops;  // broker hop identifiers, received only
  rill_rk Route;
  rill_rk Sender;  // received only
  rill_rk Exchange;
  rill_msgid Sender_msgid;
  std::vector<std::uint8_t> Payload;
};

// A message for `exchange` and `route` (each cut to RILL_MAX_RK_LEN bytes) with the payload
// unchanged, no sender, no hops, and an identifier whose first 8 bytes come from the process-wide
// pseudo-random generator and whose last 8 bytes are zero.
Message NewMessage(std::string_view exchange, std::string_view route,
                   std::vector<std::uint8_t> payload);
Message NewMessage(std::string_view exchange, std::string_view route, std::string_view payload);

// 64 bits from the process-wide pseudo-random generator (seeded once, used under a lock).
std::uint64_t RandomUint64();

// Framing primitives.
Err rill_write_uint8(Stream& s, std::uint8_t v);
Err rill_write_uint16(Stream& s, std::uint16_t v);
Err rill_write_uint32(Stream& s, std::uint32_t v);
// Length (8, 16 or 32 bits), then the data. Data longer than the length field can express fails
// before anything is written. A long command of length 0 writes no data.
Err rill_write_byte_cmd(Stream& s, std::span<const std::uint8_t> data);
Err rill_write_short_cmd(Stream& s, std::span<const std::uint8_t> data);
Err rill_write_long_cmd(Stream& s, std::span<const std::uint8_t> data);
Err rill_write_byte_cmd(Stream& s, std::string_view data);
Err rill_write_short_cmd(Stream& s, std::string_view data);

// Reads exactly `want` bytes into `buf`. Fails with "requested buffer overrun" (reading nothing)
// when `want` exceeds the buffer; a read error discards what arrived before it.
Err rill_read_complete(Stream& s, std::span<std::uint8_t> buf, std::size_t want);
Err rill_read_uint8(Stream& s, std::uint8_t& v);
Err rill_read_uint16(Stream& s, std::uint16_t& v);
Err rill_read_uint32(Stream& s, std::uint32_t& v);
// 8-bit length, then that many bytes; a length above RILL_MAX_RK_LEN fails with
// "requested buffer overrun".
Err rill_read_rk(Stream& s, rill_rk& rk);

// The message record as a client sends it (exchange, route, identifier, payload); in peer mode the
// sender and the hop list follow the identifier.
Err rill_write_msg(Stream& s, const Message& m, bool peermode);
// The message record as the broker sends it (exchange, route, identifier, sender, hops, payload).
Err rill_read_msg(Stream& s, Message& m);

// The authentication exchange on a command connection whose mode word has been written.
struct AuthCreds {
  std::string user;
  std::string queue;       // queue name
  std::string queue_type;  // queue type text, e.g. "mem"
  std::string pass;
};
// Sends the plain authentication and reads the answer. On success `key` holds the broker's
// authentication key. An answer that is neither accepted nor refused is passed to `errlog` as
// "server auth response 0x%04x unknown" before the exchange fails with "auth:proto".
Err rill_auth(Stream& s, const AuthCreds& creds, rill_rk& key,
              const std::function<void(const std::string&)>& errlog);

// Opens a data connection: the data mode word, then the authentication key as a short command.
Err rill_data_open(Stream& s, const rill_rk& key);

// Bodies of the request/reply exchanges of the command connection.
struct BindReq {
  std::string Exchange;
  std::uint16_t Flags = 0;
  std::string Program;
  std::uint32_t OutRouteId = 0;  // filled from the broker's reply
};
struct UnbindReq {
  std::string Exchange;
  std::uint32_t RouteId = 0;
  std::uint32_t OutSuccess = 0;  // filled from the broker's reply
};
using StatusMap = std::map<std::string, std::uint32_t>;

// One command instruction for the command connection.
struct rill_cmd_instr {
  std::uint16_t cmd = 0;
  std::chrono::nanoseconds interval{0};  // rill_PROTO_HBREQ
  BindReq Bind;                          // rill_PROTO_BINDREQ
  UnbindReq Unbind;                      // rill_PROTO_UNBINDREQ
  StatusMap Status;                      // rill_PROTO_STATUSREQ, filled from the reply
};

// The default text form of a pending instruction, "none" when there is none.
std::string rill_cmd_instr_string(const std::optional<rill_cmd_instr>& instr);

// Writes a command: its code, then its body. Codes other than the four client requests and the
// heartbeat fail with "can't send unknown cmd: %x".
Err rill_write_cmd(Stream& s, const rill_cmd_instr& instr);
// Reads the body of a status reply (its code already read): key/value pairs until a key length
// of 0.
Err rill_read_status(Stream& s, StatusMap& out);

}  // namespace rill
