#include "lib/rill/proto.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "lib/core/random.hpp"

namespace rill {
namespace {

// Writes `len` bytes; `short_text` names a write that was accepted only in part.
Err WriteAll(Stream& s, const std::uint8_t* data, std::size_t len, const char* short_text) {
  IoResult r = s.Write(data, len);
  // The stream's own error takes precedence; the short-write text serves for a stream that accepts
  // fewer bytes without reporting one.
  if (r.err) return r.err;
  if (r.n != len) return std::string(short_text);
  return std::nullopt;
}

Err WriteSize(Stream& s, const std::uint8_t* data, std::size_t len) {
  return WriteAll(s, data, len, "bad write (size)");
}

// A length field of `width` bytes, then the data.
Err WriteLenData(Stream& s, std::span<const std::uint8_t> data, int width, std::size_t max) {
  // Checked before the length goes out, because the casts below would silently cut a larger size:
  // 256 in a one-byte field would become 0.
  if (data.size() > max) {
    return fmt::format("data too long ({} bytes, at most {})", data.size(), max);
  }
  Err err;
  switch (width) {
    case 1:
      err = WriteUint8(s, static_cast<std::uint8_t>(data.size()));
      break;
    case 2:
      err = WriteUint16(s, static_cast<std::uint16_t>(data.size()));
      break;
    // Width 4. As a short command (width 2), "abc" would go out as 00 03 in one write and 61 62 63
    // in the next.
    default:
      err = WriteUint32(s, static_cast<std::uint32_t>(data.size()));
      break;
  }
  if (err) return err;
  if (data.empty()) return std::nullopt;
  return WriteAll(s, data.data(), data.size(), "bad write (data)");
}

std::span<const std::uint8_t> Bytes(std::string_view v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

// The bytes of a route key in use; fails for a record whose length is out of range.
Err RkBytes(const RouteKey& rk, std::span<const std::uint8_t>& out) {
  // The length is a public 8-bit field that can hold up to 255, while the array has 127 bytes, so
  // a span built without this test could run past the end.
  if (rk.len > kMaxRkLen) return std::string("requested buffer overrun");
  out = std::span<const std::uint8_t>(rk.name.data(), rk.len);
  return std::nullopt;
}

Err WriteRk(Stream& s, const RouteKey& rk) {
  std::span<const std::uint8_t> bytes;
  if (Err err = RkBytes(rk, bytes)) return err;
  return WriteByteCmd(s, bytes);
}

// Puts the failed step in front of the error text and passes success through unchanged, so callers
// can wrap a result without testing it first.
Err Prefixed(const char* prefix, const Err& err) {
  if (!err) return std::nullopt;
  return std::string(prefix) + *err;
}

}  // namespace

RouteKey Rk(std::string_view text) {
  RouteKey rk;
  // The cut counts bytes, not characters: a 200-byte text keeps its first 127, and a multi-byte
  // character at the border may be split.
  std::size_t n = std::min(text.size(), kMaxRkLen);
  std::memcpy(rk.name.data(), text.data(), n);
  rk.len = static_cast<std::uint8_t>(n);
  return rk;
}

std::uint64_t RandomUint64() {
  // An engine per thread, seeded from the system's random source when the thread first asks: the
  // threads that publish share no lock for it, and no two threads or processes share a sequence.
  thread_local std::mt19937_64 engine = core::SeededEngine();
  return engine();
}

Message NewMessage(std::string_view exchange, std::string_view route,
                   std::vector<std::uint8_t> payload) {
  Message m;
  m.exchange = Rk(exchange);
  m.route = Rk(route);
  m.payload = std::move(payload);
  std::uint64_t r = RandomUint64();
  // Fills the first half of the identifier in the host's byte order; the other half keeps the
  // zeros from its initializer.
  std::memcpy(m.sender_msgid.d.data(), &r, sizeof r);
  return m;
}

Message NewMessage(std::string_view exchange, std::string_view route, std::string_view payload) {
  auto b = Bytes(payload);
  return NewMessage(exchange, route, std::vector<std::uint8_t>(b.begin(), b.end()));
}

Err WriteUint8(Stream& s, std::uint8_t v) {
  return WriteSize(s, &v, 1);
}

Err WriteUint16(Stream& s, std::uint16_t v) {
  // The high byte goes first whatever the host's byte order: 0x1234 is sent as 12 34.
  std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return WriteSize(s, b, sizeof b);
}

Err WriteUint32(Stream& s, std::uint32_t v) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return WriteSize(s, b, sizeof b);
}

Err WriteByteCmd(Stream& s, std::span<const std::uint8_t> data) {
  return WriteLenData(s, data, 1, 0xff);
}
Err WriteShortCmd(Stream& s, std::span<const std::uint8_t> data) {
  return WriteLenData(s, data, 2, kMaxShortLen);
}
Err WriteLongCmd(Stream& s, std::span<const std::uint8_t> data) {
  return WriteLenData(s, data, 4, 0xffffffffu);
}
Err WriteByteCmd(Stream& s, std::string_view data) {
  return WriteByteCmd(s, Bytes(data));
}
Err WriteShortCmd(Stream& s, std::string_view data) {
  return WriteShortCmd(s, Bytes(data));
}

Err ReadComplete(Stream& s, std::span<std::uint8_t> buf, std::size_t want) {
  if (want > buf.size()) return std::string("requested buffer overrun");
  std::size_t got = 0;
  // Read may deliver fewer bytes than asked for, so the loop asks for the rest each time. Progress
  // relies on Read returning at least one byte or an error. When want is 0, the stream is not
  // touched, which lets callers pass empty fields without a special case.
  while (got < want) {
    IoResult r = s.Read(buf.data() + got, want - got);
    if (r.err) return r.err;
    got += r.n;
  }
  return std::nullopt;
}

Err ReadUint8(Stream& s, std::uint8_t& v) {
  std::uint8_t b[1];
  if (Err err = ReadComplete(s, b, 1)) return err;
  v = b[0];
  return std::nullopt;
}

Err ReadUint16(Stream& s, std::uint16_t& v) {
  std::uint8_t b[2];
  if (Err err = ReadComplete(s, b, 2)) return err;
  v = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  return std::nullopt;
}

Err ReadUint32(Stream& s, std::uint32_t& v) {
  std::uint8_t b[4];
  if (Err err = ReadComplete(s, b, 4)) return err;
  // Each byte is widened to 32 unsigned bits before the shift. Otherwise it would be promoted to a
  // signed int, and a first byte of 0x80 or more would be shifted into the sign bit.
  v = (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
      (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
  return std::nullopt;
}

Err ReadRk(Stream& s, RouteKey& rk) {
  std::uint8_t len = 0;
  if (Err err = ReadUint8(s, len)) return err;
  if (len > kMaxRkLen) return std::string("requested buffer overrun");
  if (Err err = ReadComplete(s, rk.name, len)) return err;
  // Set last, so a failed read keeps the old length although the name bytes may have been
  // overwritten. Bytes beyond the new length are not cleared; View leaves them out, and so does
  // comparison.
  rk.len = len;
  return std::nullopt;
}

Err WriteMsg(Stream& s, const Message& m, bool peermode) {
  if (Err err = WriteRk(s, m.exchange)) return err;
  if (Err err = WriteRk(s, m.route)) return err;
  if (Err err = WriteAll(s, m.sender_msgid.d.data(), m.sender_msgid.d.size(), "bad write msgid")) {
    return err;
  }
  if (peermode) {
    // The hop count travels in one byte, so 255 is the longest list that can be sent.
    if (m.hops.size() > 0xff) return std::string("too many hops");
    if (Err err = WriteRk(s, m.sender)) return err;
    if (Err err = WriteUint8(s, static_cast<std::uint8_t>(m.hops.size()))) return err;
    if (!m.hops.empty()) {
      // Hop identifiers travel in the host's byte order.
      std::vector<std::uint8_t> hops(m.hops.size() * 4);
      std::memcpy(hops.data(), m.hops.data(), hops.size());
      if (Err err = WriteAll(s, hops.data(), hops.size(), "bad write msgid")) return err;
    }
  }
  // An empty payload still sends its length, four zero bytes, which the reader needs to find the
  // end of the record.
  return WriteLongCmd(s, m.payload);
}

// Expects the sender and hop list in every record, so it can't read back what WriteMsg produces
// without peer mode. The fields of m are filled as they arrive, and after an error m may hold a
// mix of new and old values.
Err ReadMsg(Stream& s, Message& m) {
  if (Err err = ReadRk(s, m.exchange)) return err;
  if (Err err = ReadRk(s, m.route)) return err;
  if (Err err = ReadComplete(s, m.sender_msgid.d, m.sender_msgid.d.size())) return err;
  if (Err err = ReadRk(s, m.sender)) return err;
  std::uint8_t nhops = 0;
  if (Err err = ReadUint8(s, nhops)) return err;
  // A one-byte count keeps this buffer at 1020 bytes or fewer.
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(nhops) * 4);
  if (Err err = ReadComplete(s, raw, raw.size())) return err;
  // Replaces the hops of an earlier message and sizes the vector for the copy, which takes the
  // identifiers in the host's byte order.
  m.hops.assign(nhops, 0);
  if (nhops > 0) std::memcpy(m.hops.data(), raw.data(), raw.size());
  std::uint32_t len = 0;
  if (Err err = ReadUint32(s, len)) return err;
  // A payload of exactly 64 MiB is still accepted.
  if (len > kMaxPayloadLen) {
    return fmt::format("payload length {} exceeds the limit of {} bytes", len, kMaxPayloadLen);
  }
  // Grow the buffer as bytes arrive, so an announced length costs nothing until it is sent.
  m.payload.clear();
  constexpr std::size_t kChunk = 64 * 1024;
  while (m.payload.size() < len) {
    std::size_t at = m.payload.size();
    // A payload of 150000 bytes is read in steps of 65536, 65536 and 18928. A length of 0 skips
    // the loop and leaves the payload empty.
    std::size_t n = std::min<std::size_t>(kChunk, len - at);
    m.payload.resize(at + n);
    std::span<std::uint8_t> part(m.payload.data() + at, n);
    if (Err err = ReadComplete(s, part, n)) {
      // Drops the chunks already read as well as the zero-filled rest of the current one, so no
      // partial payload is left behind.
      m.payload.clear();
      return err;
    }
  }
  return std::nullopt;
}

// Sends all its fields before reading anything: command, method, user, queue description,
// password. The prefix on each error names the step that failed.
Err Auth(Stream& s, const AuthCreds& creds, RouteKey& key,
         const std::function<void(const std::string&)>& errlog) {
  if (Err err = WriteUint16(s, kAuthCmd)) return Prefixed("auth:cmd:", err);
  if (Err err = WriteUint16(s, kAuthPlain)) return Prefixed("auth:plain:", err);
  if (Err err = WriteShortCmd(s, creds.user)) return Prefixed("auth:user:", err);
  std::string queue_desc = creds.queue;
  // The queue name and type share one short command, separated by a NUL byte: "jobs" and "mem"
  // make 8 bytes of data.
  queue_desc.push_back('\0');
  queue_desc += creds.queue_type;
  if (Err err = WriteShortCmd(s, queue_desc)) return Prefixed("auth:queue:", err);
  if (Err err = WriteShortCmd(s, creds.pass)) return Prefixed("auth:pass:", err);

  std::uint16_t answer = 0;
  if (Err err = ReadUint16(s, answer)) return Prefixed("auth:response:", err);
  switch (answer) {
    case kAuthResp: {
      std::uint16_t len = 0;
      if (Err err = ReadUint16(s, len)) return Prefixed("auth:key:", err);
      // The key's length has 16 bits on the wire but is stored in 8, so this bound keeps the cast
      // below from losing anything.
      if (len > kMaxRkLen) {
        return fmt::format("auth:key:key length {} exceeds {} bytes", len, kMaxRkLen);
      }
      RouteKey got;
      if (Err err = ReadComplete(s, got.name, len)) return Prefixed("auth:key:", err);
      got.len = static_cast<std::uint8_t>(len);
      // Copied only once the key is complete, so a failed exchange leaves the caller's key as it
      // was.
      key = got;
      return std::nullopt;
    }
    case kError:
      return std::string("auth:proto_error");
    default:
      // The callback is optional; calling an empty std::function would throw.
      if (errlog) errlog(fmt::format("server auth response 0x{:04x} unknown", answer));
      return std::string("auth:proto");
  }
}

Err DataOpen(Stream& s, const RouteKey& key) {
  if (Err err = WriteUint32(s, kDataMode)) return err;
  std::span<const std::uint8_t> bytes;
  if (Err err = RkBytes(key, bytes)) return err;
  // The key gets a 16-bit length here, unlike the route keys in a message record, which have an
  // 8-bit one.
  return WriteShortCmd(s, bytes);
}

std::string CmdInstrString(const std::optional<CmdInstr>& instr) {
  if (!instr) return "none";
  switch (instr->cmd) {
    case kBindReq:
      // Doubled braces print as single ones. A heartbeat request, which takes the default case,
      // reads "{cmd:0x4848}".
      return fmt::format("{{cmd:0x{:04x} exchange:{} flags:{} program:{}}}", instr->cmd,
                         instr->bind.exchange, instr->bind.flags, instr->bind.program);
    case kUnbindReq:
      return fmt::format("{{cmd:0x{:04x} exchange:{} route_id:{}}}", instr->cmd,
                         instr->unbind.exchange, instr->unbind.route_id);
    default:
      return fmt::format("{{cmd:0x{:04x}}}", instr->cmd);
  }
}

Err WriteCmd(Stream& s, const CmdInstr& instr) {
  switch (instr.cmd) {
    case kHbReq: {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(instr.interval).count();
      // The interval has to fit 16 bits of milliseconds: 30 s is sent as 30000, 90 s is cut to
      // 65535, and a negative or sub-millisecond value becomes 0.
      ms = std::clamp<decltype(ms)>(ms, 0, 0xffff);
      if (Err err = WriteUint16(s, instr.cmd)) return err;
      return WriteUint16(s, static_cast<std::uint16_t>(ms));
    }
    case kHb:
    case kStatusReq:
      return WriteUint16(s, instr.cmd);
    case kBindReq: {
      // Both texts are checked before the command code is written, so one that is too long fails
      // with nothing sent and the stream still between commands.
      if (instr.bind.exchange.size() > kMaxShortLen) return std::string("exchange too long");
      if (instr.bind.program.size() > kMaxShortLen) return std::string("program too long");
      if (Err err = WriteUint16(s, instr.cmd)) return err;
      // The flags go ahead of the exchange on the wire, although the struct lists them after it.
      if (Err err = WriteUint16(s, instr.bind.flags)) return err;
      if (Err err = WriteShortCmd(s, instr.bind.exchange)) return err;
      return WriteShortCmd(s, instr.bind.program);
    }
    case kUnbindReq: {
      if (instr.unbind.exchange.size() > kMaxShortLen) {
        return std::string("exchange too long");
      }
      if (Err err = WriteUint16(s, instr.cmd)) return err;
      // Here too the number precedes the text: first the route id, then the exchange.
      if (Err err = WriteUint32(s, instr.unbind.route_id)) return err;
      return WriteShortCmd(s, instr.unbind.exchange);
    }
    default:
      // Reply codes end up here as well: kBind gives "can't send unknown cmd: b171", and nothing
      // is written.
      return fmt::format("can't send unknown cmd: {:x}", instr.cmd);
  }
}

Err ReadStatus(Stream& s, StatusMap& out) {
  StatusMap m;
  // Sized for the largest 16-bit length, so one buffer serves every key and no announced length
  // can overrun it.
  std::vector<std::uint8_t> key(kMaxShortLen);
  for (;;) {
    std::uint16_t len = 0;
    if (Err err = ReadUint16(s, len)) return err;
    if (len == 0) break;
    if (Err err = ReadComplete(s, key, len)) return err;
    std::uint32_t value = 0;
    if (Err err = ReadUint32(s, value)) return err;
    // Tested before the insertion, so a full map of 4096 entries rejects the next pair even if its
    // key is already present. Below that limit a repeated key replaces the earlier value and
    // doesn't add to the count.
    if (m.size() >= kMaxStatusEntries) {
      return fmt::format("status reply holds more than {} entries", kMaxStatusEntries);
    }
    m[std::string(reinterpret_cast<const char*>(key.data()), len)] = value;
  }
  // The result is handed over only after the terminating zero length, so an error leaves out
  // unchanged.
  out = std::move(m);
  return std::nullopt;
}

}  // namespace rill
