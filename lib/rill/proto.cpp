#include "lib/rill/proto.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <unistd.h>

namespace rill {
namespace {

// Writes `len` bytes; `short_text` names a write that was accepted only in part.
Err WriteAll(Stream& s, const std::uint8_t* data, std::size_t len, const char* short_text) {
  IoResult r = s.Write(data, len);
  if (r.err) return r.err;
  if (r.n != len) return std::string(short_text);
  return std::nullopt;
}

Err WriteSize(Stream& s, const std::uint8_t* data, std::size_t len) {
  return WriteAll(s, data, len, "bad write (size)");
}

// A length field of `width` bytes, then the data.
Err WriteLenData(Stream& s, std::span<const std::uint8_t> data, int width, std::size_t max) {
  if (data.size() > max) {
    return fmt::format("data too long ({} bytes, at most {})", data.size(), max);
  }
  Err err;
  switch (width) {
    case 1:
      err = rill_write_uint8(s, static_cast<std::uint8_t>(data.size()));
      break;
    case 2:
      err = rill_write_uint16(s, static_cast<std::uint16_t>(data.size()));
      break;
    default:
      err = rill_write_uint32(s, static_cast<std::uint32_t>(data.size()));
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
Err RkBytes(const rill_rk& rk, std::span<const std::uint8_t>& out) {
  if (rk.Len > RILL_MAX_RK_LEN) return std::string("requested buffer overrun");
  out = std::span<const std::uint8_t>(rk.Name.data(), rk.Len);
  return std::nullopt;
}

Err WriteRk(Stream& s, const rill_rk& rk) {
  std::span<const std::uint8_t> bytes;
  if (Err err = RkBytes(rk, bytes)) return err;
  return rill_write_byte_cmd(s, bytes);
}

Err Prefixed(const char* prefix, const Err& err) {
  if (!err) return std::nullopt;
  return std::string(prefix) + *err;
}

std::mutex g_rand_mu;
std::mt19937_64& Generator() {
  static std::mt19937_64 gen([] {
    std::random_device rd;
    std::uint64_t start = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return start ^ static_cast<std::uint64_t>(std::time(nullptr)) ^
           (static_cast<std::uint64_t>(::getpid()) << 20);
  }());
  return gen;
}

}  // namespace

rill_rk Rk(std::string_view text) {
  rill_rk rk;
  std::size_t n = std::min(text.size(), RILL_MAX_RK_LEN);
  std::memcpy(rk.Name.data(), text.data(), n);
  rk.Len = static_cast<std::uint8_t>(n);
  return rk;
}

std::uint64_t RandomUint64() {
  std::lock_guard lock(g_rand_mu);
  return Generator()();
}

Message NewMessage(std::string_view exchange, std::string_view route,
                   std::vector<std::uint8_t> payload) {
  Message m;
  m.Exchange = Rk(exchange);
  m.Route = Rk(route);
  m.Payload = std::move(payload);
  std::uint64_t r = RandomUint64();
  std::memcpy(m.Sender_msgid.d.data(), &r, sizeof r);
  return m;
}

Message NewMessage(std::string_view exchange, std::string_view route, std::string_view payload) {
  auto b = Bytes(payload);
  return NewMessage(exchange, route, std::vector<std::uint8_t>(b.begin(), b.end()));
}

Err rill_write_uint8(Stream& s, std::uint8_t v) {
  return WriteSize(s, &v, 1);
}

Err rill_write_uint16(Stream& s, std::uint16_t v) {
  std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return WriteSize(s, b, sizeof b);
}

Err rill_write_uint32(Stream& s, std::uint32_t v) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return WriteSize(s, b, sizeof b);
}

Err rill_write_byte_cmd(Stream& s, std::span<const std::uint8_t> data) {
  return WriteLenData(s, data, 1, 0xff);
}
Err rill_write_short_cmd(Stream& s, std::span<const std::uint8_t> data) {
  return WriteLenData(s, data, 2, RILL_MAX_SHORT_LEN);
}
Err rill_write_long_cmd(Stream& s, std::span<const std::uint8_t> data) {
  return WriteLenData(s, data, 4, 0xffffffffu);
}
Err rill_write_byte_cmd(Stream& s, std::string_view data) {
  return rill_write_byte_cmd(s, Bytes(data));
}
Err rill_write_short_cmd(Stream& s, std::string_view data) {
  return rill_write_short_cmd(s, Bytes(data));
}

Err rill_read_complete(Stream& s, std::span<std::uint8_t> buf, std::size_t want) {
  if (want > buf.size()) return std::string("requested buffer overrun");
  std::size_t got = 0;
  while (got < want) {
    IoResult r = s.Read(buf.data() + got, want - got);
    if (r.err) return r.err;
    got += r.n;
  }
  return std::nullopt;
}

Err rill_read_uint8(Stream& s, std::uint8_t& v) {
  std::uint8_t b[1];
  if (Err err = rill_read_complete(s, b, 1)) return err;
  v = b[0];
  return std::nullopt;
}

Err rill_read_uint16(Stream& s, std::uint16_t& v) {
  std::uint8_t b[2];
  if (Err err = rill_read_complete(s, b, 2)) return err;
  v = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  return std::nullopt;
}

Err rill_read_uint32(Stream& s, std::uint32_t& v) {
  std::uint8_t b[4];
  if (Err err = rill_read_complete(s, b, 4)) return err;
  v = (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
      (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
  return std::nullopt;
}

Err rill_read_rk(Stream& s, rill_rk& rk) {
  std::uint8_t len = 0;
  if (Err err = rill_read_uint8(s, len)) return err;
  if (len > RILL_MAX_RK_LEN) return std::string("requested buffer overrun");
  if (Err err = rill_read_complete(s, rk.Name, len)) return err;
  rk.Len = len;
  return std::nullopt;
}

Err rill_write_msg(Stream& s, const Message& m, bool peermode) {
  if (Err err = WriteRk(s, m.Exchange)) return err;
  if (Err err = WriteRk(s, m.Route)) return err;
  if (Err err = WriteAll(s, m.Sender_msgid.d.data(), m.Sender_msgid.d.size(), "bad write msgid")) {
    return err;
  }
  if (peermode) {
    if (m.Hops.size() > 0xff) return std::string("too many hops");
    if (Err err = WriteRk(s, m.Sender)) return err;
    if (Err err = rill_write_uint8(s, static_cast<std::uint8_t>(m.Hops.size()))) return err;
    if (!m.Hops.empty()) {
      // Hop identifiers travel in the host's byte order.
      std::vector<std::uint8_t> hops(m.Hops.size() * 4);
      std::memcpy(hops.data(), m.Hops.data(), hops.size());
      if (Err err = WriteAll(s, hops.data(), hops.size(), "bad write msgid")) return err;
    }
  }
  return rill_write_long_cmd(s, m.Payload);
}

Err rill_read_msg(Stream& s, Message& m) {
  if (Err err = rill_read_rk(s, m.Exchange)) return err;
  if (Err err = rill_read_rk(s, m.Route)) return err;
  if (Err err = rill_read_complete(s, m.Sender_msgid.d, m.Sender_msgid.d.size())) return err;
  if (Err err = rill_read_rk(s, m.Sender)) return err;
  std::uint8_t nhops = 0;
  if (Err err = rill_read_uint8(s, nhops)) return err;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(nhops) * 4);
  if (Err err = rill_read_complete(s, raw, raw.size())) return err;
  m.Hops.assign(nhops, 0);
  if (nhops > 0) std::memcpy(m.Hops.data(), raw.data(), raw.size());
  std::uint32_t len = 0;
  if (Err err = rill_read_uint32(s, len)) return err;
  if (len > RILL_MAX_PAYLOAD_LEN) {
    return fmt::format("payload length {} exceeds the limit of {} bytes", len,
                       RILL_MAX_PAYLOAD_LEN);
  }
  // Grow the buffer as bytes arrive, so an announced length costs nothing until it is sent.
  m.Payload.clear();
  constexpr std::size_t kChunk = 64 * 1024;
  while (m.Payload.size() < len) {
    std::size_t at = m.Payload.size();
    std::size_t n = std::min<std::size_t>(kChunk, len - at);
    m.Payload.resize(at + n);
    std::span<std::uint8_t> part(m.Payload.data() + at, n);
    if (Err err = rill_read_complete(s, part, n)) {
      m.Payload.clear();
      return err;
    }
  }
  return std::nullopt;
}

Err rill_auth(Stream& s, const AuthCreds& creds, rill_rk& key,
              const std::function<void(const std::string&)>& errlog) {
  if (Err err = rill_write_uint16(s, rill_PROTO_AUTH_CMD)) return Prefixed("auth:cmd:", err);
  if (Err err = rill_write_uint16(s, rill_PROTO_AUTH_PLAIN)) return Prefixed("auth:plain:", err);
  if (Err err = rill_write_short_cmd(s, creds.user)) return Prefixed("auth:user:", err);
  std::string queue_desc = creds.queue;
  queue_desc.push_back('\0');
  queue_desc += creds.queue_type;
  if (Err err = rill_write_short_cmd(s, queue_desc)) return Prefixed("auth:queue:", err);
  if (Err err = rill_write_short_cmd(s, creds.pass)) return Prefixed("auth:pass:", err);

  std::uint16_t answer = 0;
  if (Err err = rill_read_uint16(s, answer)) return Prefixed("auth:response:", err);
  switch (answer) {
    case rill_PROTO_AUTH_RESP: {
      std::uint16_t len = 0;
      if (Err err = rill_read_uint16(s, len)) return Prefixed("auth:key:", err);
      if (len > RILL_MAX_RK_LEN) {
        return fmt::format("auth:key:key length {} exceeds {} bytes", len, RILL_MAX_RK_LEN);
      }
      rill_rk got;
      if (Err err = rill_read_complete(s, got.Name, len)) return Prefixed("auth:key:", err);
      got.Len = static_cast<std::uint8_t>(len);
      key = got;
      return std::nullopt;
    }
    case rill_PROTO_ERROR:
      return std::string("auth:proto_error");
    default:
      if (errlog) errlog(fmt::format("server auth response 0x{:04x} unknown", answer));
      return std::string("auth:proto");
  }
}

Err rill_data_open(Stream& s, const rill_rk& key) {
  if (Err err = rill_write_uint32(s, rill_PROTO_DATA_MODE)) return err;
  std::span<const std::uint8_t> bytes;
  if (Err err = RkBytes(key, bytes)) return err;
  return rill_write_short_cmd(s, bytes);
}

std::string rill_cmd_instr_string(const std::optional<rill_cmd_instr>& instr) {
  if (!instr) return "none";
  switch (instr->cmd) {
    case rill_PROTO_BINDREQ:
      return fmt::format("{{cmd:0x{:04x} exchange:{} flags:{} program:{}}}", instr->cmd,
                         instr->Bind.Exchange, instr->Bind.Flags, instr->Bind.Program);
    case rill_PROTO_UNBINDREQ:
      return fmt::format("{{cmd:0x{:04x} exchange:{} route_id:{}}}", instr->cmd,
                         instr->Unbind.Exchange, instr->Unbind.RouteId);
    default:
      return fmt::format("{{cmd:0x{:04x}}}", instr->cmd);
  }
}

Err rill_write_cmd(Stream& s, const rill_cmd_instr& instr) {
  switch (instr.cmd) {
    case rill_PROTO_HBREQ: {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(instr.interval).count();
      ms = std::clamp<decltype(ms)>(ms, 0, 0xffff);
      if (Err err = rill_write_uint16(s, instr.cmd)) return err;
      return rill_write_uint16(s, static_cast<std::uint16_t>(ms));
    }
    case rill_PROTO_HB:
    case rill_PROTO_STATUSREQ:
      return rill_write_uint16(s, instr.cmd);
    case rill_PROTO_BINDREQ: {
      if (instr.Bind.Exchange.size() > RILL_MAX_SHORT_LEN) return std::string("exchange too long");
      if (instr.Bind.Program.size() > RILL_MAX_SHORT_LEN) return std::string("program too long");
      if (Err err = rill_write_uint16(s, instr.cmd)) return err;
      if (Err err = rill_write_uint16(s, instr.Bind.Flags)) return err;
      if (Err err = rill_write_short_cmd(s, instr.Bind.Exchange)) return err;
      return rill_write_short_cmd(s, instr.Bind.Program);
    }
    case rill_PROTO_UNBINDREQ: {
      if (instr.Unbind.Exchange.size() > RILL_MAX_SHORT_LEN) {
        return std::string("exchange too long");
      }
      if (Err err = rill_write_uint16(s, instr.cmd)) return err;
      if (Err err = rill_write_uint32(s, instr.Unbind.RouteId)) return err;
      return rill_write_short_cmd(s, instr.Unbind.Exchange);
    }
    default:
      return fmt::format("can't send unknown cmd: {:x}", instr.cmd);
  }
}

Err rill_read_status(Stream& s, StatusMap& out) {
  StatusMap m;
  std::vector<std::uint8_t> key(RILL_MAX_SHORT_LEN);
  for (;;) {
    std::uint16_t len = 0;
    if (Err err = rill_read_uint16(s, len)) return err;
    if (len == 0) break;
    if (Err err = rill_read_complete(s, key, len)) return err;
    std::uint32_t value = 0;
    if (Err err = rill_read_uint32(s, value)) return err;
    if (m.size() >= RILL_MAX_STATUS_ENTRIES) {
      return fmt::format("status reply holds more than {} entries", RILL_MAX_STATUS_ENTRIES);
    }
    m[std::string(reinterpret_cast<const char*>(key.data()), len)] = value;
  }
  out = std::move(m);
  return std::nullopt;
}

}  // namespace rill
