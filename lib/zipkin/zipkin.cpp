/*
 * Renders span records in two forms, Thrift binary bytes and readable text. For the bytes, an
 * EncodeBinary overload starts an empty string and a BinaryWriter appends to it, with the Encode
 * overloads calling each other for nested records. An oversized length doesn't stop the writing;
 * it clears the writer's `ok`, which is tested once at the end and turns the result into nullopt.
 * For the text, each record's String() wraps what Fields or the list helpers format, and the
 * pointer overloads print "<nil>" so that an absent host needs no special case.
 */
#include "lib/zipkin/zipkin.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace zipkin {
namespace {

// The one-byte type identifiers that precede every field and list element on the wire.
enum class TType : std::uint8_t {
  // These numbers go onto the wire as they stand, so changing one changes the encoding.
  STOP = 0,
  BOOL = 2,
  I16 = 6,
  I32 = 8,
  I64 = 10,
  STRING = 11,
  STRUCT = 12,
  LIST = 15,
};

// Indexed by the numeric value of AnnotationType, so the order must follow the enumerators from 0
// to 6.
constexpr std::array<std::string_view, 7> kAnnotationTypeNames = {"BOOL", "BYTES",  "I16",   "I32",
                                                                  "I64",  "DOUBLE", "STRING"};

// Byte lists print as their decimal values in brackets.
std::string BytesText(const Bytes& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    // std::to_string takes the byte as an integer, so the bytes 10, 0, 1 give "[10 0 1]" and not
    // characters.
    out += std::to_string(b[i]);
  }
  return out + "]";
}

template <class T>
std::string OptionalText(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("<nil>");
}

// An absent Ipv6 and a present but empty one both print as "[]"; only the binary form tells them
// apart.
std::string Fields(const Endpoint& e) {
  return fmt::format("{{Ipv4:{} Port:{} ServiceName:{} Ipv6:{}}}", e.Ipv4, e.Port, e.ServiceName,
                     e.Ipv6 ? BytesText(*e.Ipv6) : "[]");
}

std::string Fields(const Annotation& a) {
  return fmt::format("{{Timestamp:{} Value:{} Host:{}}}", a.Timestamp, a.Value,
                     String(a.Host.get()));
}

std::string Fields(const BinaryAnnotation& b) {
  return fmt::format("{{Key:{} Value:{} AnnotationType:{} Host:{}}}", b.Key, BytesText(b.Value),
                     String(b.AnnotationType), String(b.Host.get()));
}

template <class T>
std::string ListText(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += v[i].String();
  }
  return out + "]";
}

}  // namespace

std::string String(AnnotationType t) {
  auto i = static_cast<std::int64_t>(t);
  // The enum can hold any 64-bit value, so both bounds are tested while the number is still
  // signed, before it becomes an index.
  if (i < 0 || i >= static_cast<std::int64_t>(kAnnotationTypeNames.size())) return "<UNSET>";
  return std::string(kAnnotationTypeNames[static_cast<std::size_t>(i)]);
}

namespace {

// The binary protocol's primitives, written into a string: numbers big-endian, texts and byte
// lists after their 32-bit length, a field as its type and 16-bit id, a struct ended by STOP.
// `ok` turns false when a length does not fit the protocol's signed 32 bits.
class BinaryWriter {
 public:
  // Keeps a reference only: the string must outlive the writer, and writing appends to what it
  // already holds.
  explicit BinaryWriter(std::string& out) : out_(out) {}

  // Once false it stays false, so one test after the last write covers every length, nested
  // records included.
  bool ok = true;

  void Byte(std::uint8_t b) { out_ += static_cast<char>(b); }
  template <class U>
  void Big(U v) {
    char b[sizeof(U)];
    // Highest byte first: for the 16-bit value 0x1234, i = 0 shifts by 8 and stores 0x12, then i =
    // 1 shifts by 0 and stores 0x34.
    for (std::size_t i = 0; i < sizeof(U); ++i)
      b[i] = static_cast<char>(v >> (8 * (sizeof(U) - 1 - i)));
    out_.append(b, sizeof b);
  }
  // The unsigned cast keeps the bit pattern, so -1 is written as FF FF.
  void I16(std::int16_t v) { Big(static_cast<std::uint16_t>(v)); }
  void I32(std::int32_t v) { Big(static_cast<std::uint32_t>(v)); }
  void I64(std::int64_t v) { Big(static_cast<std::uint64_t>(v)); }
  void Length(std::size_t n) {
    // 2147483647 is the largest length accepted. A larger one is still written, but as a wrapped
    // number, so the output must be dropped when `ok` is false.
    if (n > 0x7fffffffu) ok = false;
    I32(static_cast<std::int32_t>(n));
  }
  void Text(std::string_view s) {
    Length(s.size());
    out_.append(s.data(), s.size());
  }
  void Raw(const Bytes& b) {
    Length(b.size());
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  void Field(TType type, std::int16_t id) {
    Byte(static_cast<std::uint8_t>(type));
    I16(id);
  }
  void Stop() { Byte(static_cast<std::uint8_t>(TType::STOP)); }
  // Starts a list of structs: element type, then count. Exactly `n` structs must follow, each
  // without a field header and ended by its own STOP.
  void ListOf(std::size_t n) {
    Byte(static_cast<std::uint8_t>(TType::STRUCT));
    Length(n);
  }

 private:
  std::string& out_;
};

void Encode(BinaryWriter& w, const Endpoint& e) {
  w.Field(TType::I32, 1);
  w.I32(e.Ipv4);
  w.Field(TType::I16, 2);
  w.I16(e.Port);
  w.Field(TType::STRING, 3);
  w.Text(e.ServiceName);
  // Presence decides, not content: an empty address that is present is written with length 0.
  if (e.Ipv6) {
    w.Field(TType::STRING, 4);
    w.Raw(*e.Ipv6);
  }
  w.Stop();
}

void Encode(BinaryWriter& w, const Annotation& a) {
  w.Field(TType::I64, 1);
  w.I64(a.Timestamp);
  w.Field(TType::STRING, 2);
  w.Text(a.Value);
  if (a.Host) {
    w.Field(TType::STRUCT, 3);
    // The nested record writes its own STOP, which ends the host only; the annotation still needs
    // the one below.
    Encode(w, *a.Host);
  }
  w.Stop();
}

void Encode(BinaryWriter& w, const BinaryAnnotation& b) {
  w.Field(TType::STRING, 1);
  w.Text(b.Key);
  w.Field(TType::STRING, 2);
  w.Raw(b.Value);
  w.Field(TType::I32, 3);
  // The enum is 64 bits wide but the field is an I32; the named values 0 to 6 fit.
  w.I32(static_cast<std::int32_t>(b.AnnotationType));
  if (b.Host) {
    w.Field(TType::STRUCT, 4);
    Encode(w, *b.Host);
  }
  w.Stop();
}

template <class R>
std::optional<std::string> EncodeRecord(const R& record) {
  std::string out;
  BinaryWriter w(out);
  Encode(w, record);
  if (!w.ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> EncodeBinary(const Endpoint& e) {
  return EncodeRecord(e);
}
std::optional<std::string> EncodeBinary(const Annotation& a) {
  return EncodeRecord(a);
}
std::optional<std::string> EncodeBinary(const BinaryAnnotation& b) {
  return EncodeRecord(b);
}

std::optional<std::string> EncodeBinary(const Span& span) {
  std::string out;
  // An estimate to save reallocations, not a limit: a 10-byte name, 2 binary annotations and 4
  // annotations reserve 256 + 10 + 192 + 256 = 714 bytes.
  out.reserve(256 + span.Name.size() + 96 * span.BinaryAnnotations.size() +
              64 * span.Annotations.size());
  BinaryWriter w(out);
  w.Field(TType::I64, 1);
  w.I64(span.TraceID);
  w.Field(TType::STRING, 3);
  w.Text(span.Name);
  w.Field(TType::I64, 4);
  w.I64(span.ID);
  if (span.ParentID) {
    w.Field(TType::I64, 5);
    w.I64(*span.ParentID);
  }
  w.Field(TType::LIST, 6);
  w.ListOf(span.Annotations.size());
  for (const Annotation& a : span.Annotations)
    Encode(w, a);
  w.Field(TType::LIST, 8);
  w.ListOf(span.BinaryAnnotations.size());
  for (const BinaryAnnotation& b : span.BinaryAnnotations)
    Encode(w, b);
  // A BOOL field's value is one byte; when Debug is false the whole field is left out.
  if (span.Debug) {
    w.Field(TType::BOOL, 9);
    w.Byte(1);
  }
  // Tests whether a value is present, not whether it is zero: a Duration of 0 is still written.
  auto optional = [&w](std::int16_t id, const std::optional<std::int64_t>& v) {
    if (!v) return;
    w.Field(TType::I64, id);
    w.I64(*v);
  };
  optional(10, span.Timestamp);
  optional(11, span.Duration);
  optional(12, span.TraceIDHigh);
  w.Stop();
  if (!w.ok) return std::nullopt;
  return out;
}

std::string Endpoint::String() const {
  return "Endpoint(" + Fields(*this) + ")";
}
std::string Annotation::String() const {
  return "Annotation(" + Fields(*this) + ")";
}
std::string BinaryAnnotation::String() const {
  return "BinaryAnnotation(" + Fields(*this) + ")";
}

std::string Span::String() const {
  return fmt::format(
      "Span({{TraceID:{} Name:{} ID:{} ParentID:{} Annotations:{} BinaryAnnotations:{} Debug:{} "
      "Timestamp:{} Duration:{} TraceIDHigh:{}}})",
      TraceID, Name, ID, OptionalText(ParentID), ListText(Annotations), ListText(BinaryAnnotations),
      Debug, OptionalText(Timestamp), OptionalText(Duration), OptionalText(TraceIDHigh));
}

std::string String(const Endpoint* p) {
  return p ? p->String() : "<nil>";
}
std::string String(const Annotation* p) {
  return p ? p->String() : "<nil>";
}
std::string String(const BinaryAnnotation* p) {
  return p ? p->String() : "<nil>";
}
std::string String(const Span* p) {
  return p ? p->String() : "<nil>";
}

}  // namespace zipkin
