/*
 * Checks the Thrift binary protocol at byte level: what the write calls put on the wire, how the
 * reads take it back, and how bad lengths, types, depths and transport failures are reported. Mem
 * pairs a memory buffer with a protocol, so a test either writes and compares the hex dump or
 * loads hand-written hex and reads it. PlainTransport is used where the buffer knows too much,
 * since it cannot say how much input is left and can be told to fail writes. Reads consume their
 * input, so expectations depend on call order, and cases that must not affect one another get
 * separate buffers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/thrift/thrift.hpp"
#include "tests/support/testing/hex.hpp"

using glimpsor::testing::FromHex;
using glimpsor::testing::Hex;
using thrift::TErr;
using thrift::TType;

namespace {

// A protocol over a fresh memory buffer, the way spans are encoded.
struct Mem {
  // Declared before p because members are initialised in declaration order and p is built from
  // this pointer. Both share one buffer, so a test can look at what the protocol wrote or has not
  // yet read.
  std::shared_ptr<thrift::TMemoryBuffer> buf = std::make_shared<thrift::TMemoryBuffer>();
  // The flags are strict read and strict write: old-style message headers are accepted on reading,
  // while written headers carry the version word.
  thrift::TBinaryProtocol p{buf, false, true};

  explicit Mem(std::string_view bytes = {}) { buf->WriteString(bytes); }
  std::string Out() const { return Hex(buf->Bytes()); }
};

// Gives -1 both for a null error and for one that is not a protocol exception, since the cast
// yields null in either case. A match on a real type id therefore also proves the error's class.
int Kind(const TErr& err) {
  auto* pe = dynamic_cast<const thrift::TProtocolException*>(err.get());
  return pe ? pe->TypeId() : -1;
}

// A plain transport (no byte-level operations of its own) over fixed input that cannot tell how
// much is left, or that fails every write after `fail_after` calls.
class PlainTransport : public thrift::TTransport {
 public:
  explicit PlainTransport(std::string in = {}, int fail_after = -1)
      : in_(std::move(in)), fail_after_(fail_after) {}
  TErr Open() override { return nullptr; }
  TErr Close() override { return nullptr; }
  bool IsOpen() const override { return true; }
  TErr Flush() override { return nullptr; }
  // Returns the final bytes together with EOF instead of reporting it on the next call. For 1500
  // bytes read through a large span, the calls give 1000 bytes and no error, then 500 bytes with
  // EOF, then 0 bytes with EOF. Callers must therefore use the count before they act on the error.
  thrift::IOResult Read(std::span<std::uint8_t> b) override {
    // Hands out at most 1000 bytes per call, like a socket would.
    std::size_t n = std::min({b.size(), in_.size() - pos_, std::size_t{1000}});
    if (n == 0 && !b.empty()) return {0, thrift::ErrEOF()};
    std::copy_n(in_.data() + pos_, n, b.data());
    pos_ += n;
    return {n, pos_ == in_.size() ? thrift::ErrEOF() : nullptr};
  }
  thrift::IOResult Write(std::span<const std::uint8_t> b) override {
    // The sign test comes first, so calls are counted only when a limit is set. With a limit of 2,
    // two calls pass and the third and later ones fail.
    if (fail_after_ >= 0 && writes_++ >= fail_after_) return {0, thrift::NewError("boom")};
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {b.size(), nullptr};
  }
  std::uint64_t RemainingBytes() const override { return thrift::kUnknownRemaining; }

  std::string out_;

 private:
  std::string in_;
  std::size_t pos_ = 0;
  int fail_after_;
  int writes_ = 0;
};

}  // namespace

TEST(TType, Names) {
  EXPECT_EQ(thrift::String(TType::STOP), "STOP");
  EXPECT_EQ(thrift::String(TType::I32), "I32");
  EXPECT_EQ(thrift::String(TType::UTF16), "UTF16");
  EXPECT_EQ(thrift::String(static_cast<TType>(5)), "Unknown");
  EXPECT_EQ(thrift::String(static_cast<TType>(200)), "Unknown");
}

TEST(BinaryProtocol, WritesTheWireLayout) {
  struct Case {
    const char* name;
    std::function<TErr(thrift::TProtocol&)> write;
    const char* hex;
  };
  // Integers are big-endian, and lengths and counts take four bytes. In the strict message, 80 01
  // is the version, 00 01 the call type, then come the name length 2, the letters ab and the
  // sequence id 7. Field names are passed in but do not reach the wire: a field begin is one type
  // byte and a two-byte id, so I64 with id 0x0102 gives 0a 01 02.
  const std::vector<Case> cases = {
      {"strict message", [](auto& p) { return p.WriteMessageBegin("ab", thrift::CALL, 7); },
       "80 01 00 01 00 00 00 02 61 62 00 00 00 07"},
      {"field begin", [](auto& p) { return p.WriteFieldBegin("x", TType::I64, 0x0102); },
       "0a 01 02"},
      {"negative field id", [](auto& p) { return p.WriteFieldBegin("x", TType::I16, -1); },
       "06 ff ff"},
      {"field stop", [](auto& p) { return p.WriteFieldStop(); }, "00"},
      {"struct, field and list ends write nothing",
       [](auto& p) {
         p.WriteStructBegin("S");
         p.WriteFieldEnd();
         p.WriteListEnd();
         p.WriteMapEnd();
         p.WriteSetEnd();
         p.WriteMessageEnd();
         return p.WriteStructEnd();
       },
       ""},
      {"map begin", [](auto& p) { return p.WriteMapBegin(TType::STRING, TType::I32, 3); },
       "0b 08 00 00 00 03"},
      {"list begin", [](auto& p) { return p.WriteListBegin(TType::STRUCT, 258); },
       "0c 00 00 01 02"},
      {"set begin", [](auto& p) { return p.WriteSetBegin(TType::BYTE, 0); }, "03 00 00 00 00"},
      {"bools",
       [](auto& p) {
         p.WriteBool(true);
         return p.WriteBool(false);
       },
       "01 00"},
      {"byte", [](auto& p) { return p.WriteByte(-2); }, "fe"},
      {"i16", [](auto& p) { return p.WriteI16(-2); }, "ff fe"},
      {"i32", [](auto& p) { return p.WriteI32(0x01020304); }, "01 02 03 04"},
      {"i64", [](auto& p) { return p.WriteI64(-1); }, "ff ff ff ff ff ff ff ff"},
      {"double", [](auto& p) { return p.WriteDouble(1.0); }, "3f f0 00 00 00 00 00 00"},
      {"string", [](auto& p) { return p.WriteString("h\xc3\xa9"); }, "00 00 00 03 68 c3 a9"},
      {"empty binary", [](auto& p) { return p.WriteBinary({}); }, "00 00 00 00"},
  };
  for (const auto& c : cases) {
    Mem m;
    EXPECT_EQ(c.write(m.p), nullptr) << c.name;
    EXPECT_EQ(m.Out(), c.hex) << c.name;
  }

  // Without strict writing the old header form is used: name, type byte, sequence id.
  auto buf = std::make_shared<thrift::TMemoryBuffer>();
  thrift::TBinaryProtocol loose(buf, false, false);
  ASSERT_EQ(loose.WriteMessageBegin("ab", thrift::REPLY, 1), nullptr);
  EXPECT_EQ(Hex(buf->Bytes()), "00 00 00 02 61 62 02 00 00 00 01");
}

// The values carry no markers of their own, so the reads must follow the order and types of the
// writes exactly; one wrong width would shift everything after it.
TEST(BinaryProtocol, ReadsBackWhatItWrote) {
  Mem m;
  const thrift::Bytes blob = {0, 1, 255};
  const std::string long_text(70000, 'x');  // read in 32768-byte pieces
  ASSERT_EQ(m.p.WriteMessageBegin("call", thrift::ONEWAY, 42), nullptr);
  m.p.WriteFieldBegin("f", TType::DOUBLE, 9);
  m.p.WriteDouble(-2.5);
  m.p.WriteMapBegin(TType::I16, TType::BOOL, 1);
  m.p.WriteI16(-300);
  m.p.WriteBool(true);
  m.p.WriteSetBegin(TType::I64, 1);
  m.p.WriteI64(INT64_MIN);
  m.p.WriteString(long_text);
  m.p.WriteBinary(blob);
  m.p.WriteFieldStop();

  thrift::TBinaryProtocol r(m.buf, true, true);
  std::string name;
  thrift::TMessageType mt;
  std::int32_t seq;
  ASSERT_EQ(r.ReadMessageBegin(name, mt, seq), nullptr);
  EXPECT_EQ(name, "call");
  EXPECT_EQ(mt, thrift::ONEWAY);
  EXPECT_EQ(seq, 42);
  TType t, t2;
  std::int16_t id;
  ASSERT_EQ(r.ReadFieldBegin(name, t, id), nullptr);
  EXPECT_EQ(t, TType::DOUBLE);
  EXPECT_EQ(id, 9);
  double d;
  ASSERT_EQ(r.ReadDouble(d), nullptr);
  EXPECT_EQ(d, -2.5);
  int size;
  ASSERT_EQ(r.ReadMapBegin(t, t2, size), nullptr);
  EXPECT_EQ(t, TType::I16);
  EXPECT_EQ(t2, TType::BOOL);
  EXPECT_EQ(size, 1);
  std::int16_t i16;
  bool b;
  ASSERT_EQ(r.ReadI16(i16), nullptr);
  ASSERT_EQ(r.ReadBool(b), nullptr);
  EXPECT_EQ(i16, -300);
  EXPECT_TRUE(b);
  ASSERT_EQ(r.ReadSetBegin(t, size), nullptr);
  std::int64_t i64;
  ASSERT_EQ(r.ReadI64(i64), nullptr);
  EXPECT_EQ(i64, INT64_MIN);
  std::string s;
  ASSERT_EQ(r.ReadString(s), nullptr);
  EXPECT_EQ(s, long_text);
  thrift::Bytes got;
  ASSERT_EQ(r.ReadBinary(got), nullptr);
  EXPECT_EQ(got, blob);
  ASSERT_EQ(r.ReadFieldBegin(name, t, id), nullptr);
  EXPECT_EQ(t, TType::STOP);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(m.buf->RemainingBytes(), 0u);
  // Reading past the end fails.
  EXPECT_NE(r.ReadI32(seq), nullptr);
}

TEST(BinaryProtocol, ReadBoolIsTrueOnlyForOne) {
  Mem m(FromHex("01 02 00"));
  bool b;
  m.p.ReadBool(b);
  EXPECT_TRUE(b);
  m.p.ReadBool(b);
  EXPECT_FALSE(b);
  m.p.ReadBool(b);
  EXPECT_FALSE(b);
}

TEST(BinaryProtocol, RefusesBadLengthsBeforeReading) {
  // Negative lengths and sizes.
  for (const char* hex : {"ff ff ff ff", "80 00 00 00"}) {
    std::string s;
    thrift::Bytes bin;
    Mem a(FromHex(hex)), b(FromHex(hex));
    TErr err = a.p.ReadString(s);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), "Invalid data length");
    EXPECT_EQ(Kind(err), thrift::INVALID_DATA);
    err = b.p.ReadBinary(bin);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), "Invalid data length");
  }
  {
    TType t, t2;
    int n;
    // One type byte precedes the size for lists and sets, two for maps. The sizes are -2, -2 and
    // -1 as signed 32-bit numbers, and the element types are valid, so the size alone causes the
    // refusal.
    Mem l(FromHex("0c ff ff ff fe")), s(FromHex("0c ff ff ff fe")), m(FromHex("0b 0b ff ff ff ff"));
    for (const TErr& err :
         {l.p.ReadListBegin(t, n), s.p.ReadSetBegin(t, n), m.p.ReadMapBegin(t, t2, n)}) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Error(), "Invalid data length");
      EXPECT_EQ(Kind(err), thrift::INVALID_DATA);
    }
  }
  // A length of 40000 with only 100 bytes behind it: refused, and no body byte consumed.
  std::string body(100, 'z');
  Mem big(FromHex("00 00 9c 40") + body);
  std::string s;
  TErr err = big.p.ReadString(s);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Invalid data length");
  // Of the 104 bytes loaded only the four length bytes are gone, which shows that the length was
  // compared with the remaining input before the body was touched.
  EXPECT_EQ(big.buf->RemainingBytes(), 100u);
  Mem big_bin(FromHex("00 00 9c 40") + body);
  thrift::Bytes bin;
  ASSERT_NE(big_bin.p.ReadBinary(bin), nullptr);
  EXPECT_EQ(big_bin.buf->RemainingBytes(), 100u);
}

TEST(BinaryProtocol, LongStringsFromATransportThatCannotCountReadInPieces) {
  std::string text(100000, 'q');
  text[0] = 'a';
  text[99999] = 'z';
  // 00 01 86 a0 is 100000, read as three pieces of 32768 and one of 1696. At 1000 bytes per
  // transport call, a full piece takes at least 33 reads to fill.
  auto plain = std::make_shared<PlainTransport>(FromHex("00 01 86 a0") + text);
  thrift::TBinaryProtocol p(plain, false, true);
  EXPECT_EQ(p.Transport(), plain);
  std::string s;
  ASSERT_EQ(p.ReadString(s), nullptr);
  EXPECT_EQ(s, text);

  // Input that ends early: the failure comes with the whole pieces read so far.
  auto cut = std::make_shared<PlainTransport>(FromHex("00 01 86 a0") + text.substr(0, 40000));
  thrift::TBinaryProtocol q(cut, false, true);
  // The declared length cannot be refused up front here. The first 32768 bytes make a whole piece;
  // the other 7232 belong to an unfinished one, so they are missing from the result.
  TErr err = q.ReadString(s);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "unexpected EOF");
  EXPECT_EQ(s, text.substr(0, 32768));

  // Short fixed-width reads fail too.
  Mem shortm(FromHex("00 01"));
  std::int32_t v;
  err = shortm.p.ReadI32(v);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "unexpected EOF");
  std::int8_t byte;
  err = shortm.p.ReadByte(byte);  // the partial read consumed the two bytes
  ASSERT_NE(err, nullptr);
  // Running out before the first byte gives plain EOF; running out partway through a value, as in
  // the I32 read above, gives the unexpected form.
  EXPECT_EQ(err->Error(), "EOF");
}

// The first four bytes tell the header forms apart: with the top bit set they hold version and
// message type, otherwise they are the length of the name in the old form.
TEST(BinaryProtocol, MessageHeaders) {
  std::string name;
  thrift::TMessageType type;
  std::int32_t seq;
  {
    // Another version number.
    Mem m(FromHex("80 02 00 01 00 00 00 00 00 00 00 01"));
    TErr err = m.p.ReadMessageBegin(name, type, seq);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), "Bad version in ReadMessageBegin");
    EXPECT_EQ(Kind(err), thrift::BAD_VERSION);
  }
  {
    // The old form: accepted without strict reading, refused with it.
    std::string old = FromHex("00 00 00 02 61 62 03 00 00 00 09");
    Mem m(old);
    ASSERT_EQ(m.p.ReadMessageBegin(name, type, seq), nullptr);
    EXPECT_EQ(name, "ab");
    EXPECT_EQ(type, thrift::EXCEPTION);
    EXPECT_EQ(seq, 9);
    auto buf = std::make_shared<thrift::TMemoryBuffer>();
    buf->WriteString(old);
    thrift::TBinaryProtocol strict(buf, true, true);
    TErr err = strict.ReadMessageBegin(name, type, seq);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), "Missing version in ReadMessageBegin");
    EXPECT_EQ(Kind(err), thrift::BAD_VERSION);
  }
}

namespace {

// `levels` structs nested in one another, the innermost holding one I32 field.
std::string NestedStructs(int levels) {
  // Each outer level opens field 1 of type struct and gets its stop byte after the innermost
  // record. Two levels give 0c 00 01, then 08 00 01 00 00 00 2a 00, then 00.
  std::string out;
  for (int i = 1; i < levels; ++i)
    out += FromHex("0c 00 01");
  out += FromHex("08 00 01 00 00 00 2a 00");
  for (int i = 1; i < levels; ++i)
    out += FromHex("00");
  return out;
}

}  // namespace

TEST(Skip, HonoursTheDepthLimit) {
  // 63 structs put the number at level 64: fine. 64 structs put it at level 65.
  Mem ok(NestedStructs(63));
  // No depth is passed, so this pins the default limit of 64. The empty buffer afterwards shows
  // that the stop bytes of all levels were consumed.
  EXPECT_EQ(ok.p.Skip(TType::STRUCT), nullptr);
  EXPECT_EQ(ok.buf->RemainingBytes(), 0u);

  Mem deep(NestedStructs(64));
  TErr err = deep.p.Skip(TType::STRUCT);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Depth limit exceeded");
  EXPECT_EQ(Kind(err), thrift::DEPTH_LIMIT);

  Mem single(FromHex("00 00 00 01"));
  // The depth is tested before input is read: with 0 left even a plain number is refused and its
  // four bytes stay in the buffer.
  err = thrift::Skip(single.p, TType::I32, 0);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Kind(err), thrift::DEPTH_LIMIT);
  EXPECT_EQ(single.buf->RemainingBytes(), 4u);
}

TEST(Skip, ConsumesExactlyOneValueOfEachType) {
  struct Case {
    TType type;
    const char* hex;
  };
  // The map has string keys and bool values: count 2, then a key of length 1 (61) with 01, then an
  // empty key with 00. The list holds one list, whose single I32 is 7, so skipping it needs a
  // nested skip.
  const std::vector<Case> cases = {
      {TType::BOOL, "01"},
      {TType::BYTE, "ff"},
      {TType::I16, "00 01"},
      {TType::I32, "00 00 00 01"},
      {TType::I64, "00 00 00 00 00 00 00 01"},
      {TType::DOUBLE, "3f f0 00 00 00 00 00 00"},
      {TType::STRING, "00 00 00 02 68 69"},
      {TType::MAP, "0b 02 00 00 00 02 00 00 00 01 61 01 00 00 00 00 00"},
      {TType::SET, "06 00 00 00 02 00 01 00 02"},
      {TType::LIST, "0f 00 00 00 01 08 00 00 00 01 00 00 00 07"},
      {TType::STRUCT, "0b 00 01 00 00 00 01 61 0f 00 02 02 00 00 00 01 01 00"},
  };
  // A type without a wire form is refused rather than read as nothing.
  for (TType t : {TType::VOID, static_cast<TType>(99)}) {
    Mem m(std::string("TAIL"));
    EXPECT_NE(m.p.Skip(t), nullptr) << thrift::String(t);
  }
  for (const auto& c : cases) {
    Mem m(FromHex(c.hex) + "TAIL");
    EXPECT_EQ(m.p.Skip(c.type), nullptr) << thrift::String(c.type);
    // The text behind the value catches both mistakes: a skip that stops early leaves extra bytes
    // before it, and one that runs on eats into it.
    EXPECT_EQ(m.buf->String(), "TAIL") << thrift::String(c.type);
  }
  // The first failure ends the skip.
  Mem bad(FromHex("0b 00 01 ff ff ff ff"));
  // The struct's first field is a string of length -1, so the error arises one level down and must
  // come back out through the struct.
  TErr err = bad.p.Skip(TType::STRUCT);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "Invalid data length");
}

TEST(Exceptions, ProtocolExceptionFromErrors) {
  EXPECT_EQ(thrift::NewTProtocolException(nullptr), nullptr);
  EXPECT_EQ(thrift::NewTProtocolExceptionWithType(thrift::INVALID_DATA, nullptr), nullptr);

  TErr pe = std::make_shared<thrift::TProtocolException>(thrift::DEPTH_LIMIT, "deep");
  // Compares pointers: an error that is already a protocol exception is handed back as the same
  // object, keeping its type id.
  EXPECT_EQ(thrift::NewTProtocolException(pe), pe);

  TErr b64 = thrift::NewTProtocolException(std::make_shared<thrift::CorruptInputError>(3));
  EXPECT_EQ(Kind(b64), thrift::INVALID_DATA);
  EXPECT_EQ(b64->Error(), "illegal base64 data at input byte 3");

  TErr other = thrift::NewTProtocolException(thrift::NewError("disk on fire"));
  EXPECT_EQ(Kind(other), thrift::UNKNOWN_PROTOCOL_EXCEPTION);
  EXPECT_EQ(other->Error(), "disk on fire");

  // An explicit type replaces the one already there: the wrapped error is of the unknown kind, and
  // its text carries over.
  TErr typed = thrift::NewTProtocolExceptionWithType(thrift::BAD_VERSION, other);
  EXPECT_EQ(Kind(typed), thrift::BAD_VERSION);
  EXPECT_EQ(typed->Error(), "disk on fire");
}

TEST(Exceptions, PrependErrorKeepsTheFamily) {
  EXPECT_EQ(thrift::PrependError("p: ", nullptr), nullptr);

  TErr te = thrift::PrependError("p: ", thrift::NewTTransportException(thrift::TIMED_OUT, "slow"));
  auto* t = dynamic_cast<const thrift::TTransportException*>(te.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->TypeId(), thrift::TIMED_OUT);
  EXPECT_EQ(t->Error(), "p: slow");
  ASSERT_NE(t->Err(), nullptr);
  EXPECT_EQ(t->Err()->Error(), "p: slow");

  TErr pe = thrift::PrependError(
      "p: ", std::make_shared<thrift::TProtocolException>(thrift::INVALID_DATA, "bad"));
  EXPECT_EQ(Kind(pe), thrift::INVALID_DATA);
  EXPECT_EQ(pe->Error(), "p: bad");

  TErr ae = thrift::PrependError(
      "p: ", std::make_shared<thrift::TApplicationException>(thrift::MISSING_RESULT, "none"));
  auto* a = dynamic_cast<const thrift::TApplicationException*>(ae.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->TypeId(), thrift::MISSING_RESULT);
  EXPECT_EQ(a->Error(), "p: none");

  TErr plain = thrift::PrependError("p: ", thrift::NewError("x"));
  EXPECT_NE(dynamic_cast<const thrift::PlainError*>(plain.get()), nullptr);
  EXPECT_EQ(plain->Error(), "p: x");
}

TEST(Exceptions, ApplicationExceptionRecord) {
  Mem m;
  ASSERT_EQ(thrift::TApplicationException(thrift::UNKNOWN_METHOD, "no such").Write(m.p), nullptr);
  // Field 1 is the message as a string of length 7, field 2 the type id as an I32, and the last 00
  // is the stop byte.
  EXPECT_EQ(m.Out(), "0b 00 01 00 00 00 07 6e 6f 20 73 75 63 68 08 00 02 00 00 00 01 00");
  thrift::TApplicationException back;
  ASSERT_EQ(back.Read(m.p), nullptr);
  EXPECT_EQ(back.Error(), "no such");
  EXPECT_EQ(back.TypeId(), thrift::UNKNOWN_METHOD);

  // An empty message is left out.
  Mem e;
  ASSERT_EQ(thrift::TApplicationException(thrift::INTERNAL_ERROR, "").Write(e.p), nullptr);
  EXPECT_EQ(e.Out(), "08 00 02 00 00 00 06 00");

  // Unknown fields, and known ids of another type, are skipped.
  Mem odd(
      FromHex("0a 00 01 00 00 00 00 00 00 00 05 0b 00 09 00 00 00 01 78 08 00 02 00 00 00 03 "
              "00"));
  // The input has field 1 as an I64 of 5, an unknown field 9 holding x, and field 2 with 3.
  // Skipping the first two by their wire types keeps the reader aligned, so it still finds the
  // type id while the message stays empty.
  thrift::TApplicationException r;
  ASSERT_EQ(r.Read(odd.p), nullptr);
  EXPECT_EQ(r.Error(), "");
  EXPECT_EQ(r.TypeId(), thrift::WRONG_METHOD_NAME);

  Mem trunc(FromHex("08 00 02 00"));
  EXPECT_NE(thrift::TApplicationException().Read(trunc.p), nullptr);
}

TEST(Transport, MemoryBufferAndPlainTransports) {
  thrift::TMemoryBuffer b;
  EXPECT_TRUE(b.IsOpen());
  EXPECT_EQ(b.Open(), nullptr);
  EXPECT_EQ(b.Flush(), nullptr);
  b.WriteString("abc");
  b.WriteByte('d');
  EXPECT_EQ(b.RemainingBytes(), 4u);
  std::uint8_t c;
  ASSERT_EQ(b.ReadByte(c), nullptr);
  EXPECT_EQ(c, 'a');
  EXPECT_EQ(b.String(), "bcd");
  // Close discards what was unread, here bcd, so the next read finds the end of input.
  EXPECT_EQ(b.Close(), nullptr);
  EXPECT_EQ(b.RemainingBytes(), 0u);
  EXPECT_EQ(b.ReadByte(c), thrift::ErrEOF());

  // A write failure of the transport comes back as a protocol exception.
  auto failing = std::make_shared<PlainTransport>("", 0);
  thrift::TBinaryProtocol p(failing, false, true);
  TErr err = p.WriteI32(1);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Kind(err), thrift::UNKNOWN_PROTOCOL_EXCEPTION);
  EXPECT_EQ(err->Error(), "boom");
  EXPECT_NE(p.WriteByte(1), nullptr);

  // The wrapper's one-byte read counts a byte delivered with end of input as success.
  auto one = std::make_shared<PlainTransport>("x");
  thrift::RichTransport rich(*one);
  // The transport gives x and EOF in the same call, since that byte is its last. Passing the EOF
  // on would lose a valid byte; the next read reports it instead.
  ASSERT_EQ(rich.ReadByte(c), nullptr);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(rich.ReadByte(c), thrift::ErrEOF());
  EXPECT_EQ(rich.WriteString("hi").n, 2u);
  EXPECT_EQ(rich.WriteByte('!'), nullptr);
  EXPECT_EQ(one->out_, "hi!");
}

TEST(BinaryProtocol, RefusesUnknownTypesAndCountsTheInputCannotHold) {
  struct Case {
    const char* name;
    const char* hex;
    const char* what;  // the failure's text
  };
  // Read as a struct through Skip.
  for (auto c : {
           Case{"unknown field type", "01 00 01 00", "unknown data type 1"},
           Case{"unknown field type 20", "14 00 01 00", "unknown data type 20"},
           Case{"list of unknown elements", "0f 00 01 07 7f ff ff ff 00", "unknown data type 7"},
           Case{"map with an unknown value type", "0d 00 01 08 05 00 00 00 01 00",
                "unknown data type 5"},
           Case{"list longer than the input", "0f 00 01 02 7f ff ff ff 01 00",
                "Invalid data length"},
           Case{"set longer than the input", "0e 00 01 03 00 00 00 04 01 02 03",
                "Invalid data length"},
           Case{"map longer than the input", "0d 00 01 03 03 00 00 00 02 01 02 03",
                "Invalid data length"},
       }) {
    Mem m(FromHex(c.hex));
    TErr err = thrift::Skip(m.p, TType::STRUCT, 64);
    ASSERT_NE(err, nullptr) << c.name;
    // Reporting the length instead of an EOF shows that the count was refused before elements were
    // read. The set claims four one-byte elements with three bytes left, the map two entries of
    // two bytes each with three left. For the list of type 7 the type is reported although its
    // count is too large as well.
    EXPECT_EQ(err->Error(), c.what) << c.name;
    EXPECT_EQ(Kind(err), thrift::INVALID_DATA) << c.name;
  }
  // Skip itself refuses a type it does not know instead of reading nothing.
  Mem empty(std::string{});
  EXPECT_NE(thrift::Skip(empty.p, static_cast<TType>(9), 64), nullptr);
  // Counts that fit are still read.
  Mem ok(FromHex("0f 00 01 03 00 00 00 02 01 02 00"));
  EXPECT_EQ(thrift::Skip(ok.p, TType::STRUCT, 64), nullptr);
  EXPECT_EQ(ok.buf->RemainingBytes(), 0u);
}
