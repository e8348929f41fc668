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
inline constexpr std::uint32_t kCmdMode = 0xcc50cafe;
inline constexpr std::uint32_t kDataMode = 0xcc50face;
inline constexpr std::uint32_t kPeerMode = 0xcc50feed;  // never used by this client

// Command codes (16 bits).
inline constexpr std::uint16_t kAuthCmd = 0xaaaa;
inline constexpr std::uint16_t kAuthPlain = 0x0000;
inline constexpr std::uint16_t kAuthResp = 0xaa00;
inline constexpr std::uint16_t kError = 0xeeee;
inline constexpr std::uint16_t kHbReq = 0x4848;
inline constexpr std::uint16_t kHb = 0xbea7;
inline constexpr std::uint16_t kBindReq = 0xb170;
inline constexpr std::uint16_t kBind = 0xb171;
inline constexpr std::uint16_t kUnbindReq = 0x071b;
inline constexpr std::uint16_t kUnbind = 0x171b;
inline constexpr std::uint16_t kStatusReq = 0xc7a7;
inline constexpr std::uint16_t kStatus = 0x57a7;

// Longest exchange, route, sender or authentication key, in bytes.
inline constexpr std::size_t kMaxRkLen = 127;
// Longest payload this client accepts from the broker. The wire allows 32-bit lengths; a larger
// announced length fails the read before anything is allocated for it.
inline constexpr std::uint32_t kMaxPayloadLen = 64u << 20;
// Most key/value pairs accepted in one status reply.
inline constexpr std::size_t kMaxStatusEntries = 4096;
// Longest text a short command carries (its length is 16 bits).
inline constexpr std::size_t kMaxShortLen = 0xffff;

// A route key: a name of at most kMaxRkLen bytes in fixed storage.
struct RouteKey {
  std::array<std::uint8_t, kMaxRkLen> name{};
  std::uint8_t len = 0;  // bytes of name in use, 0..kMaxRkLen

  std::string_view View() const {
    return {reinterpret_cast<const char*>(name.data()), len <= kMaxRkLen ? len : 0u};
  }
  std::string String() const { return std::string(View()); }
  friend bool operator==(const RouteKey& a, const RouteKey& b) { return a.View() == b.View(); }
};

// A route key holding the first kMaxRkLen bytes of `text` (all of it when shorter).
RouteKey Rk(std::string_view text);

// A message identifier: 16 bytes.
struct MessageId {
  std::array<std::uint8_t, 16> d{};
  friend bool operator==(const MessageId&, const MessageId&) = default;
};

struct Message {
  std::vector<std::uint32_t> hops;  // broker hop identifiers, received only
  RouteKey route;
  RouteKey sender;  // received only
  RouteKey exchange;
  MessageId sender_msgid;
  std::vector<std::uint8_t> payload;
};

// A message for `exchange` and `route` (each cut to kMaxRkLen bytes) with the payload
// unchanged, no sender, no hops, and an identifier whose first 8 bytes come from the process-wide
// pseudo-random generator and whose last 8 bytes are zero.
Message NewMessage(std::string_view exchange, std::string_view route,
                   std::vector<std::uint8_t> payload);
Message NewMessage(std::string_view exchange, std::string_view route, std::string_view payload);

// 64 bits from this thread's pseudo-random generator (seeded from the system's random source when
// the thread first asks).
std::uint64_t RandomUint64();

// Framing primitives.
Err WriteUint8(Stream& s, std::uint8_t v);
Err WriteUint16(Stream& s, std::uint16_t v);
Err WriteUint32(Stream& s, std::uint32_t v);
// Length (8, 16 or 32 bits), then the data. Data longer than the length field can express fails
// before anything is written. A long command of length 0 writes no data.
Err WriteByteCmd(Stream& s, std::span<const std::uint8_t> data);
Err WriteShortCmd(Stream& s, std::span<const std::uint8_t> data);
Err WriteLongCmd(Stream& s, std::span<const std::uint8_t> data);
Err WriteByteCmd(Stream& s, std::string_view data);
Err WriteShortCmd(Stream& s, std::string_view data);

// Reads exactly `want` bytes into `buf`. Fails with "requested buffer overrun" (reading nothing)
// when `want` exceeds the buffer; a read error discards what arrived before it.
Err ReadComplete(Stream& s, std::span<std::uint8_t> buf, std::size_t want);
Err ReadUint8(Stream& s, std::uint8_t& v);
Err ReadUint16(Stream& s, std::uint16_t& v);
Err ReadUint32(Stream& s, std::uint32_t& v);
// 8-bit length, then that many bytes; a length above kMaxRkLen fails with
// "requested buffer overrun".
Err ReadRk(Stream& s, RouteKey& rk);

// The message record as a client sends it (exchange, route, identifier, payload); in peer mode the
// sender and the hop list follow the identifier.
Err WriteMsg(Stream& s, const Message& m, bool peermode);
// The message record as the broker sends it (exchange, route, identifier, sender, hops, payload).
Err ReadMsg(Stream& s, Message& m);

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
Err Auth(Stream& s, const AuthCreds& creds, RouteKey& key,
         const std::function<void(const std::string&)>& errlog);

// Opens a data connection: the data mode word, then the authentication key as a short command.
Err DataOpen(Stream& s, const RouteKey& key);

// Bodies of the request/reply exchanges of the command connection.
struct BindReq {
  std::string exchange;
  std::uint16_t flags = 0;
  std::string program;
  std::uint32_t out_route_id = 0;  // filled from the broker's reply
};
struct UnbindReq {
  std::string exchange;
  std::uint32_t route_id = 0;
  std::uint32_t out_success = 0;  // filled from the broker's reply
};
using StatusMap = std::map<std::string, std::uint32_t>;

// One command instruction for the command connection.
struct CmdInstr {
  std::uint16_t cmd = 0;
  std::chrono::nanoseconds interval{0};  // kHbReq
  BindReq bind;                          // kBindReq
  UnbindReq unbind;                      // kUnbindReq
  StatusMap status;                      // kStatusReq, filled from the reply
};

// The default text form of a pending instruction, "none" when there is none.
std::string CmdInstrString(const std::optional<CmdInstr>& instr);

// Writes a command: its code, then its body. Codes other than the four client requests and the
// heartbeat fail with "can't send unknown cmd: %x".
Err WriteCmd(Stream& s, const CmdInstr& instr);
// Reads the body of a status reply (its code already read): key/value pairs until a key length
// of 0.
Err ReadStatus(Stream& s, StatusMap& out);

}  // namespace rill
