// Byte-level tests of the broker protocol: what goes on the wire, in which writes, and how
// malformed input is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "lib/rill/proto.hpp"
#include "tests/lib/rill/mem_stream.hpp"

namespace {

using rill::Err;
using rill_test::B;
using rill_test::Bytes;
using rill_test::Cat;
using rill_test::MemStream;

// The parentheses select the count-and-value constructor; braces would ask for a list of two
// bytes.
Bytes Repeat(char c, std::size_t n) {
  return Bytes(n, static_cast<std::uint8_t>(c));
}

// A longer name is cut without an error: 200 bytes become 127.
TEST(RillRk, KeepsAtMost127Bytes) {
  EXPECT_EQ(rill::Rk("logs").View(), "logs");
  EXPECT_EQ(rill::Rk("logs").len, 4);
  std::string long_route(200, 'r');
  rill::RouteKey rk = rill::Rk(long_route);
  EXPECT_EQ(rk.len, 127);
  EXPECT_EQ(rk.View(), std::string(127, 'r'));
  EXPECT_EQ(rill::Rk("").len, 0);
}

// The identifier has 16 bytes, of which the last 8 are zero in a new message. Names are cut to 127
// bytes as in Rk, and the sender and hops start out empty.
TEST(RillMessage, NewMessageFillsIdentifierAndCutsNames) {
  rill::Message a = rill::NewMessage("logging", std::string(130, 'x'), "payload");
  rill::Message b = rill::NewMessage("logging", "r", "payload");
  EXPECT_EQ(a.exchange.View(), "logging");
  EXPECT_EQ(a.route.len, 127);
  EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()), "payload");
  EXPECT_EQ(a.sender.len, 0);
  EXPECT_TRUE(a.hops.empty());
  for (int i = 8; i < 16; ++i) {
    EXPECT_EQ(a.sender_msgid.d[i], 0) << i;
    EXPECT_EQ(b.sender_msgid.d[i], 0) << i;
  }
  // The first 8 bytes are random: many identifiers are all different.
  std::set<std::uint64_t> seen;
  // Among 1000 random 64-bit values the chance of a repeat is about 3 in 10^14, so a duplicate
  // here points to a broken generator.
  for (int i = 0; i < 1000; ++i) {
    rill::Message m = rill::NewMessage("e", "r", "");
    std::uint64_t v;
    // Copying the bytes avoids alignment trouble; their order does not matter when values are only
    // compared for equality.
    std::memcpy(&v, m.sender_msgid.d.data(), 8);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Each integer goes out in one write, with its highest byte first.
TEST(RillWrite, IntegersAreBigEndian) {
  MemStream s;
  ASSERT_FALSE(rill::WriteUint8(s, 0x7f));
  ASSERT_FALSE(rill::WriteUint16(s, 0xaabb));
  ASSERT_FALSE(rill::WriteUint32(s, 0xcc50cafe));
  EXPECT_EQ(s.Out(), B({0x7f, 0xaa, 0xbb, 0xcc, 0x50, 0xca, 0xfe}));
  EXPECT_EQ(s.writes.size(), 3u);
}

// The three commands differ in the size of the length in front of the data: one, two or four
// bytes, big-endian. Comparing the list of writes, not just the joined bytes, pins down the split
// between length and data.
TEST(RillWrite, LengthAndDataAreSeparateWrites) {
  MemStream s;
  ASSERT_FALSE(rill::WriteByteCmd(s, std::string_view("ab")));
  ASSERT_FALSE(rill::WriteShortCmd(s, std::string_view("cde")));
  ASSERT_FALSE(rill::WriteLongCmd(s, B("f")));
  std::vector<Bytes> want = {B({2}), B("ab"), B({0, 3}), B("cde"), B({0, 0, 0, 1}), B("f")};
  EXPECT_EQ(s.writes, want);

  // An empty long command writes its zero length and nothing else.
  MemStream e;
  ASSERT_FALSE(rill::WriteLongCmd(e, Bytes{}));
  EXPECT_EQ(e.writes, std::vector<Bytes>{B({0, 0, 0, 0})});
}

// Write 0 is the length and write 1 the data. A stream that takes fewer bytes than asked without
// reporting an error must still end in a failure, with a text that tells which part was cut.
TEST(RillWrite, FailureTexts) {
  struct Case {
    const char* name;
    std::optional<std::size_t> fail, shrt;
    std::string want;
  };
  const Case cases[] = {
      {"length write fails", 0, std::nullopt, "boom"},
      {"data write fails", 1, std::nullopt, "boom"},
      {"length write short", std::nullopt, 0, "bad write (size)"},
      {"data write short", std::nullopt, 1, "bad write (data)"},
  };
  for (const auto& c : cases) {
    MemStream s;
    s.fail_write = c.fail;
    s.short_write = c.shrt;
    Err err = rill::WriteShortCmd(s, std::string_view("abc"));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(*err, c.want) << c.name;
  }
  MemStream s;
  // A one-byte length reaches 255, so 256 bytes must be refused before the length is written.
  Err err = rill::WriteByteCmd(s, Bytes(256, 'x'));
  ASSERT_TRUE(err);
  EXPECT_TRUE(s.writes.empty()) << "nothing is written for data the length cannot express";
}

// With false as the last argument the record is exchange, route, identifier and payload; the
// sender and hops are left out. The identifier has a fixed size and therefore no length in front.
TEST(RillWrite, MessageRecord) {
  rill::Message m = rill::NewMessage("logging", std::string(200, 'r'), "");
  MemStream s;
  ASSERT_FALSE(rill::WriteMsg(s, m, false));
  Bytes id(m.sender_msgid.d.begin(), m.sender_msgid.d.end());
  // A 200-byte route goes out as its first 127 bytes; an empty payload as a zero length alone.
  std::vector<Bytes> want = {B({7}), B("logging"), B({127}), Repeat('r', 127), id, B({0, 0, 0, 0})};
  EXPECT_EQ(s.writes, want);

  rill::Message p = rill::NewMessage("e", "rt", "hello");
  MemStream s2;
  ASSERT_FALSE(rill::WriteMsg(s2, p, false));
  Bytes id2(p.sender_msgid.d.begin(), p.sender_msgid.d.end());
  EXPECT_EQ(s2.Out(), Cat({B({1}), B("e"), B({2}), B("rt"), id2, B({0, 0, 0, 5}), B("hello")}));
}

// With true, the sender, a one-byte hop count and the hops go between the identifier and the
// payload. Hops keep the host's byte order: on a little-endian machine 0x01020304 is sent as 04 03
// 02 01.
TEST(RillWrite, MessageRecordPeerModeAddsSenderAndNativeHops) {
  rill::Message m = rill::NewMessage("e", "r", "x");
  m.sender = rill::Rk("me");
  m.hops = {0x01020304u, 0x0a0b0c0du};
  MemStream s;
  ASSERT_FALSE(rill::WriteMsg(s, m, true));
  Bytes id(m.sender_msgid.d.begin(), m.sender_msgid.d.end());
  Bytes hops(8);
  std::memcpy(hops.data(), m.hops.data(), 8);  // host byte order
  EXPECT_EQ(s.Out(), Cat({B({1}), B("e"), B({1}), B("r"), id, B({2}), B("me"), B({2}), hops,
                          B({0, 0, 0, 1}), B("x")}));
}

TEST(RillWrite, ShortIdentifierWrite) {
  rill::Message m = rill::NewMessage("e", "r", "x");
  MemStream s;
  s.short_write = 4;  // exchange len, exchange, route len, route, identifier
  Err err = rill::WriteMsg(s, m, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "bad write msgid");
}

// ReadComplete has to loop: 7 bytes served two at a time take four reads, of 2, 2, 2 and 1 bytes.
TEST(RillRead, CompleteReadsAcrossPiecesAndRefusesOverrun) {
  MemStream s;
  s.input = B({1, 2, 3, 4, 5, 6, 7});
  s.read_chunk = 2;
  std::uint8_t buf[7];
  ASSERT_FALSE(rill::ReadComplete(s, buf, 7));
  EXPECT_EQ(Bytes(buf, buf + 7), s.input);

  MemStream o;
  o.input = B({1, 2, 3});
  std::uint8_t small[2];
  // The request for 3 bytes is checked against the array's own size of 2 before the stream is
  // touched.
  Err err = rill::ReadComplete(o, small, 3);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "requested buffer overrun");
  EXPECT_EQ(o.read_pos, 0u) << "nothing is read on overrun";

  MemStream t;
  t.input = B({1});
  // One of the two bytes arrives before the input ends; a partial read counts as an error, not as
  // success.
  err = rill::ReadComplete(t, small, 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "EOF");
}

TEST(RillRead, IntegersAndRouteKeys) {
  MemStream s;
  // The reads below take this input in turn: 1, 2 and 4 bytes as integers, then a length of 3 with
  // its name, and last the length 200, which exceeds a key's 127 bytes.
  s.input = B({0xab, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef, 3, 'a', 'b', 'c', 200});
  std::uint8_t u8;
  std::uint16_t u16;
  std::uint32_t u32;
  rill::RouteKey rk;
  ASSERT_FALSE(rill::ReadUint8(s, u8));
  ASSERT_FALSE(rill::ReadUint16(s, u16));
  ASSERT_FALSE(rill::ReadUint32(s, u32));
  ASSERT_FALSE(rill::ReadRk(s, rk));
  EXPECT_EQ(u8, 0xab);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(u32, 0xdeadbeefu);
  EXPECT_EQ(rk.View(), "abc");
  Err err = rill::ReadRk(s, rk);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "requested buffer overrun");
  EXPECT_EQ(rk.View(), "abc") << "a refused length leaves the record as it was";
}

// Builds a record as a broker sends it, with sender and hops. The route and payload lengths are
// passed apart from their data so that a test can announce a length the data does not match.
Bytes IncomingRecord(std::uint8_t route_len, const Bytes& route, std::uint32_t payload_len,
                     const Bytes& payload) {
  Bytes hops(8);
  // The two hops are copied in host byte order, the way the reader expects them.
  std::uint32_t h[2] = {0x11223344u, 7u};
  std::memcpy(hops.data(), h, 8);
  return Cat(
      {B({3}), B("exc"), B({route_len}), route, Repeat('\x5a', 16), B({4}), B("peer"), B({2}), hops,
       B({static_cast<int>(payload_len >> 24), static_cast<int>((payload_len >> 16) & 0xff),
          static_cast<int>((payload_len >> 8) & 0xff), static_cast<int>(payload_len & 0xff)}),
       payload});
}

TEST(RillRead, IncomingMessageRecord) {
  MemStream s;
  s.input = IncomingRecord(2, B("rt"), 5, B("hello"));
  rill::Message m;
  ASSERT_FALSE(rill::ReadMsg(s, m));
  EXPECT_EQ(m.exchange.View(), "exc");
  EXPECT_EQ(m.route.View(), "rt");
  EXPECT_EQ(m.sender.View(), "peer");
  EXPECT_EQ(m.sender_msgid.d[0], 0x5a);
  EXPECT_EQ(m.hops, (std::vector<std::uint32_t>{0x11223344u, 7u}));
  EXPECT_EQ(std::string(m.payload.begin(), m.payload.end()), "hello");
  // The whole input is used up, so a following record would start at the right byte.
  EXPECT_EQ(s.read_pos, s.input.size());
}

TEST(RillRead, MalformedIncomingRecords) {
  struct Case {
    const char* name;
    Bytes input;
    std::string want;
  };
  // The cut records end inside a field: without its last 2 bytes the payload has 3 of 5 left, and
  // the first 10 bytes hold 7 for exchange and route plus 3 of the 16 identifier bytes. The huge
  // payload has no data at all, yet gives the limit error and not "EOF", so the length is checked
  // before any payload is read.
  Bytes full = IncomingRecord(2, B("rt"), 5, B("hello"));
  const Case cases[] = {
      {"route length 200", IncomingRecord(200, Repeat('r', 200), 0, {}),
       "requested buffer overrun"},
      {"truncated payload", Bytes(full.begin(), full.end() - 2), "EOF"},
      {"truncated identifier", Bytes(full.begin(), full.begin() + 10), "EOF"},
      {"huge payload length", IncomingRecord(2, B("rt"), 0xffffffffu, {}),
       "payload length 4294967295 exceeds the limit of 67108864 bytes"},
  };
  for (const auto& c : cases) {
    MemStream s;
    s.input = c.input;
    rill::Message m;
    Err err = rill::ReadMsg(s, m);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(*err, c.want) << c.name;
  }
}

// The client side of the authentication, with the broker's answer prepared in `answer`.
struct AuthRun {
  Err err;
  rill::RouteKey key;
  // Texts that Auth passed to its callback, in order.
  std::vector<std::string> hook;
  MemStream s;
};
// Fills in a run the caller owns, so that the bytes written can be examined afterwards through its
// stream.
void RunAuth(AuthRun& r, const Bytes& answer, const rill::AuthCreds& creds) {
  r.s.input = answer;
  // A known earlier key lets a test tell whether the exchange replaced it.
  r.key = rill::Rk("old");
  r.err = rill::Auth(r.s, creds, r.key, [&](const std::string& t) { r.hook.push_back(t); });
}

// The request is a four-byte opening, then user, queue and password, each with a two-byte length.
// The queue field joins name and type with a zero byte: "q1", 0 and "mem" make 2 + 1 + 3 = 6
// bytes. An empty password is a zero length alone.
TEST(RillAuth, RequestBytes) {
  AuthRun r;
  RunAuth(r, B({0xaa, 0x00, 0x00, 0x03, 'k', 'e', 'y'}), {"svc", "q1", "mem", ""});
  ASSERT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.key.View(), "key");
  EXPECT_EQ(r.s.Out(), Cat({B({0xaa, 0xaa, 0x00, 0x00}), B({0x00, 0x03}), B("svc"),
                            B({0x00, 0x06, 'q', '1', 0x00, 'm', 'e', 'm'}), B({0x00, 0x00})}));

  AuthRun e;
  RunAuth(e, B({0xaa, 0x00, 0x00, 0x01, 'k'}), {"glimpsor", "", "mem", "pw"});
  ASSERT_FALSE(e.err);
  Bytes out = e.s.Out();
  // With an empty queue name the field begins with the separator, so its length is 0 + 1 + 3 = 4.
  Bytes queue = {0x00, 0x04, 0x00, 'm', 'e', 'm'};
  EXPECT_NE(std::search(out.begin(), out.end(), queue.begin(), queue.end()), out.end());
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), B({0x00, 0x02, 'p', 'w'}));
}

// An accepted answer is 0xaa00, a two-byte key length and the key. The callback is used for
// unknown answers, whose word is shown with four hex digits, so 0x0012 keeps its leading zeros.
TEST(RillAuth, Answers) {
  struct Case {
    const char* name;
    Bytes answer;
    std::string want_err;  // empty: success
    std::string want_hook;
  };
  // All 128 announced bytes are present, so this case can fail only on the length limit and not on
  // a short read.
  Bytes long_key = Cat({B({0xaa, 0x00, 0x00, 0x80}), Repeat('k', 128)});
  const Case cases[] = {
      {"accepted", B({0xaa, 0x00, 0x00, 0x02, 'o', 'k'}), "", ""},
      {"refused", B({0xee, 0xee}), "auth:proto_error", ""},
      {"unknown 0x1234", B({0x12, 0x34}), "auth:proto", "server auth response 0x1234 unknown"},
      {"unknown 0x0012", B({0x00, 0x12}), "auth:proto", "server auth response 0x0012 unknown"},
      {"key of 128 bytes", long_key, "auth:key:key length 128 exceeds 127 bytes", ""},
      {"truncated key", B({0xaa, 0x00, 0x00, 0x05, 'a'}), "auth:key:EOF", ""},
      {"no key length", B({0xaa, 0x00}), "auth:key:EOF", ""},
      {"no answer", Bytes{}, "auth:response:EOF", ""},
  };
  for (const auto& c : cases) {
    AuthRun r;
    RunAuth(r, c.answer, {"u", "q", "mem", "p"});
    if (c.want_err.empty()) {
      EXPECT_FALSE(r.err) << c.name;
      EXPECT_EQ(r.key.View(), "ok") << c.name;
    } else {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_EQ(*r.err, c.want_err) << c.name;
      EXPECT_EQ(r.key.View(), "old") << c.name << ": a failed exchange keeps the old key";
    }
    if (c.want_hook.empty()) {
      EXPECT_TRUE(r.hook.empty()) << c.name;
    } else {
      EXPECT_EQ(r.hook, std::vector<std::string>{c.want_hook}) << c.name;
    }
  }
}

// The prefix names the step that failed; a field's length and data share one. The password is
// empty here, so its length is the last write and the indexes 0 to 6 cover the whole request.
TEST(RillAuth, WriteFailurePrefixes) {
  // Writes: cmd, plain, user length, user, queue length, queue, password length.
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "auth:cmd:boom"},   {1, "auth:plain:boom"}, {2, "auth:user:boom"}, {3, "auth:user:boom"},
      {4, "auth:queue:boom"}, {5, "auth:queue:boom"}, {6, "auth:pass:boom"},
  };
  for (const auto& [index, want] : cases) {
    MemStream s;
    s.fail_write = index;
    rill::RouteKey key;
    // No callback is needed: each run fails while writing, before an answer is read.
    Err err = rill::Auth(s, {"u", "q", "mem", ""}, key, nullptr);
    ASSERT_TRUE(err) << index;
    EXPECT_EQ(*err, want) << index;
  }
  MemStream s;
  rill::RouteKey key;
  // 70000 bytes do not fit a two-byte length, which ends at 65535. The user is checked only when
  // its turn comes, so the four opening bytes have already gone out.
  Err err = rill::Auth(s, {std::string(70000, 'u'), "q", "mem", ""}, key, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("auth:user:", 0), 0u) << *err;
  EXPECT_EQ(s.Out(), B({0xaa, 0xaa, 0x00, 0x00})) << "an oversized user name is never sent";
}

// The data connection opens with the word 0xcc50face, followed by the key with a two-byte length.
TEST(RillDataOpen, ModeWordThenKey) {
  MemStream s;
  ASSERT_FALSE(rill::DataOpen(s, rill::Rk("key")));
  EXPECT_EQ(s.Out(), B({0xcc, 0x50, 0xfa, 0xce, 0x00, 0x03, 'k', 'e', 'y'}));
}

TEST(RillCommands, Encodings) {
  struct Case {
    const char* name;
    rill::CmdInstr instr;
    Bytes want;
  };
  rill::CmdInstr hbreq;
  hbreq.cmd = rill::kHbReq;
  // The interval is sent in milliseconds as two bytes: 1 s is 1000, or 0x03e8.
  hbreq.interval = std::chrono::seconds(1);
  rill::CmdInstr hb;
  hb.cmd = rill::kHb;
  rill::CmdInstr bind;
  bind.cmd = rill::kBindReq;
  // On the wire the number 0x0102 comes first, in two bytes, then the exchange and the program,
  // each with a two-byte length. The trailing 0 is not sent.
  bind.bind = {"ex", 0x0102, "prog", 0};
  rill::CmdInstr unbind;
  unbind.cmd = rill::kUnbindReq;
  // Here the number 9 takes four bytes, not the two of a bind, and again precedes the exchange.
  unbind.unbind = {"ex", 9, 0};
  rill::CmdInstr status;
  status.cmd = rill::kStatusReq;
  const Case cases[] = {
      {"heartbeat request 1s", hbreq, B({0x48, 0x48, 0x03, 0xe8})},
      {"heartbeat", hb, B({0xbe, 0xa7})},
      {"bind", bind,
       Cat({B({0xb1, 0x70, 0x01, 0x02, 0x00, 0x02}), B("ex"), B({0x00, 0x04}), B("prog")})},
      {"unbind", unbind, Cat({B({0x07, 0x1b, 0, 0, 0, 9, 0x00, 0x02}), B("ex")})},
      {"status", status, B({0xc7, 0xa7})},
  };
  for (const auto& c : cases) {
    MemStream s;
    ASSERT_FALSE(rill::WriteCmd(s, c.instr)) << c.name;
    EXPECT_EQ(s.Out(), c.want) << c.name;
  }

  rill::CmdInstr unknown;
  unknown.cmd = 0x1234;
  MemStream s;
  Err err = rill::WriteCmd(s, unknown);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "can't send unknown cmd: 1234");
  // The unknown word is refused before anything is written, so the broker does not see half a
  // command.
  EXPECT_TRUE(s.writes.empty());

  // 65536 is one more than a two-byte length can express. The check comes before the command word,
  // so the stream stays usable for the next command.
  bind.bind.program = std::string(65536, 'p');
  MemStream p;
  err = rill::WriteCmd(p, bind);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "program too long");
  EXPECT_TRUE(p.writes.empty());
}

TEST(RillCommands, StatusReply) {
  MemStream s;
  // Each entry is a name with a two-byte length and a four-byte big-endian value: 0, 0, 1, 0 is
  // 256. A name of length zero ends the list and is not stored.
  s.input = Cat({B({0x00, 0x02}), B("ab"), B({0, 0, 1, 0}), B({0x00, 0x01}), B("c"),
                 B({0, 0, 0, 5}), B({0x00, 0x00})});
  rill::StatusMap m;
  ASSERT_FALSE(rill::ReadStatus(s, m));
  EXPECT_EQ(m, (rill::StatusMap{{"ab", 256}, {"c", 5}}));

  MemStream t;
  // The name announces 2 bytes but 1 follows, so the read fails instead of returning a shortened
  // list.
  t.input = B({0x00, 0x02, 'a'});
  Err err = rill::ReadStatus(t, m);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "EOF");
}

// This is the text that protocol violation errors use for the pending request: "none" when there
// is none, otherwise the command word in hex.
TEST(RillCommands, PendingInstructionText) {
  EXPECT_EQ(rill::CmdInstrString(std::nullopt), "none");
  rill::CmdInstr st;
  st.cmd = rill::kStatusReq;
  EXPECT_EQ(rill::CmdInstrString(st), "{cmd:0xc7a7}");
}

}  // namespace
