#include "lib/zipkin/zipkin.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace zipkin {
namespace {

using thrift::PrependError;
using thrift::TProtocol;
using thrift::TType;

// Type names used in error messages.
constexpr std::string_view kEndpointType = "zipkincore::Endpoint";
constexpr std::string_view kAnnotationType = "zipkincore::Annotation";
constexpr std::string_view kBinaryAnnotationType = "zipkincore::BinaryAnnotation";
constexpr std::string_view kSpanType = "zipkincore::Span";

constexpr std::array<std::string_view, 7> kAnnotationTypeNames = {"BOOL", "BYTES",  "I16",   "I32",
                                                                  "I64",  "DOUBLE", "STRING"};

// Writes one field: its header, the value by `write_value` (which returns an error already
// describing the value step), and the field end. Failures name the record type, field id and name.
template <class W>
TErr WriteField(TProtocol& p, std::string_view type_name, std::string_view name, TType type,
                std::int16_t id, W&& write_value) {
  if (TErr err = p.WriteFieldBegin(name, type, id)) {
    return PrependError(fmt::format("{} write field begin error {}:{}: ", type_name, id, name),
                        err);
  }
  if (TErr err = write_value()) return err;
  if (TErr err = p.WriteFieldEnd()) {
    return PrependError(fmt::format("{} write field end error {}:{}: ", type_name, id, name), err);
  }
  return nullptr;
}

// Wraps the failure of writing a plain field value.
TErr ValueError(std::string_view type_name, std::string_view name, std::int16_t id,
                const TErr& err) {
  if (!err) return nullptr;
  return PrependError(fmt::format("{}.{} ({}) field write error: ", type_name, name, id), err);
}

// Wraps the failure of writing a nested record or list element of type `type_name`.
TErr StructError(std::string_view type_name, const TErr& err) {
  if (!err) return nullptr;
  return PrependError(fmt::format("{} error writing struct: ", type_name), err);
}

TErr BeginStruct(TProtocol& p, std::string_view record, std::string_view type_name) {
  if (TErr err = p.WriteStructBegin(record)) {
    return PrependError(fmt::format("{} write struct begin error: ", type_name), err);
  }
  return nullptr;
}

TErr EndStruct(TProtocol& p) {
  if (TErr err = p.WriteFieldStop()) return PrependError("write field stop error: ", err);
  if (TErr err = p.WriteStructEnd()) return PrependError("write struct stop error: ", err);
  return nullptr;
}

// Byte lists print as their decimal values in brackets.
std::string BytesText(const Bytes& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(b[i]);
  }
  return out + "]";
}

template <class T>
std::string OptionalText(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("<nil>");
}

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
  if (i < 0 || i >= static_cast<std::int64_t>(kAnnotationTypeNames.size())) return "<UNSET>";
  return std::string(kAnnotationTypeNames[static_cast<std::size_t>(i)]);
}

TErr AnnotationTypeFromString(std::string_view s, AnnotationType& out) {
  for (std::size_t i = 0; i < kAnnotationTypeNames.size(); ++i) {
    if (kAnnotationTypeNames[i] == s) {
      out = static_cast<AnnotationType>(i);
      return nullptr;
    }
  }
  return thrift::NewError("not a valid AnnotationType string");
}

std::string MarshalText(AnnotationType t) {
  return String(t);
}

TErr UnmarshalText(AnnotationType& t, std::string_view text) {
  AnnotationType parsed{};
  if (TErr err = AnnotationTypeFromString(text, parsed)) return err;
  t = parsed;
  return nullptr;
}

TErr Endpoint::Write(TProtocol& p) const {
  constexpr auto T = kEndpointType;
  if (TErr err = BeginStruct(p, "Endpoint", T)) return err;
  if (TErr err = WriteField(p, T, "ipv4", TType::I32, 1,
                            [&] { return ValueError(T, "ipv4", 1, p.WriteI32(Ipv4)); })) {
    return err;
  }
  if (TErr err = WriteField(p, T, "port", TType::I16, 2,
                            [&] { return ValueError(T, "port", 2, p.WriteI16(Port)); })) {
    return err;
  }
  if (TErr err = WriteField(p, T, "service_name", TType::STRING, 3, [&] {
        return ValueError(T, "service_name", 3, p.WriteString(ServiceName));
      })) {
    return err;
  }
  if (Ipv6) {
    if (TErr err = WriteField(p, T, "ipv6", TType::STRING, 4,
                              [&] { return ValueError(T, "ipv6", 4, p.WriteBinary(*Ipv6)); })) {
      return err;
    }
  }
  return EndStruct(p);
}

TErr Annotation::Write(TProtocol& p) const {
  constexpr auto T = kAnnotationType;
  if (TErr err = BeginStruct(p, "Annotation", T)) return err;
  if (TErr err = WriteField(p, T, "timestamp", TType::I64, 1,
                            [&] { return ValueError(T, "timestamp", 1, p.WriteI64(Timestamp)); })) {
    return err;
  }
  if (TErr err = WriteField(p, T, "value", TType::STRING, 2,
                            [&] { return ValueError(T, "value", 2, p.WriteString(Value)); })) {
    return err;
  }
  if (Host) {
    if (TErr err = WriteField(p, T, "host", TType::STRUCT, 3,
                              [&] { return StructError(kEndpointType, Host->Write(p)); })) {
      return err;
    }
  }
  return EndStruct(p);
}

TErr BinaryAnnotation::Write(TProtocol& p) const {
  constexpr auto T = kBinaryAnnotationType;
  if (TErr err = BeginStruct(p, "BinaryAnnotation", T)) return err;
  if (TErr err = WriteField(p, T, "key", TType::STRING, 1,
                            [&] { return ValueError(T, "key", 1, p.WriteString(Key)); })) {
    return err;
  }
  if (TErr err = WriteField(p, T, "value", TType::STRING, 2,
                            [&] { return ValueError(T, "value", 2, p.WriteBinary(Value)); })) {
    return err;
  }
  if (TErr err = WriteField(p, T, "annotation_type", TType::I32, 3, [&] {
        return ValueError(T, "annotation_type", 3,
                          p.WriteI32(static_cast<std::int32_t>(AnnotationType)));
      })) {
    return err;
  }
  if (Host) {
    if (TErr err = WriteField(p, T, "host", TType::STRUCT, 4,
                              [&] { return StructError(kEndpointType, Host->Write(p)); })) {
      return err;
    }
  }
  return EndStruct(p);
}

namespace {

template <class R>
TErr WriteList(TProtocol& p, const std::vector<R>& list, std::string_view elem_type) {
  if (TErr err = p.WriteListBegin(TType::STRUCT, static_cast<int>(list.size()))) {
    return PrependError("error writing list begin: ", err);
  }
  for (const R& r : list) {
    if (TErr err = r.Write(p)) return StructError(elem_type, err);
  }
  if (TErr err = p.WriteListEnd()) return PrependError("error writing list end: ", err);
  return nullptr;
}

}  // namespace

TErr Span::Write(TProtocol& p) const {
  constexpr auto T = kSpanType;
  // A list count travels as a signed 32-bit number.
  if (Annotations.size() > 0x7fffffffu || BinaryAnnotations.size() > 0x7fffffffu) {
    return thrift::NewTProtocolExceptionWithType(thrift::INVALID_DATA,
                                                 thrift::NewError("Invalid data length"));
  }
  auto i64 = [&](std::string_view name, std::int16_t id, std::int64_t v) {
    return WriteField(p, T, name, TType::I64, id,
                      [&] { return ValueError(T, name, id, p.WriteI64(v)); });
  };
  if (TErr err = BeginStruct(p, "Span", T)) return err;
  if (TErr err = i64("trace_id", 1, TraceID)) return err;
  if (TErr err = WriteField(p, T, "name", TType::STRING, 3,
                            [&] { return ValueError(T, "name", 3, p.WriteString(Name)); })) {
    return err;
  }
  if (TErr err = i64("id", 4, ID)) return err;
  if (ParentID) {
    if (TErr err = i64("parent_id", 5, *ParentID)) return err;
  }
  if (TErr err = WriteField(p, T, "annotations", TType::LIST, 6,
                            [&] { return WriteList(p, Annotations, kAnnotationType); })) {
    return err;
  }
  if (TErr err = WriteField(p, T, "binary_annotations", TType::LIST, 8, [&] {
        return WriteList(p, BinaryAnnotations, kBinaryAnnotationType);
      })) {
    return err;
  }
  if (Debug) {
    if (TErr err = WriteField(p, T, "debug", TType::BOOL, 9,
                              [&] { return ValueError(T, "debug", 9, p.WriteBool(Debug)); })) {
      return err;
    }
  }
  if (Timestamp) {
    if (TErr err = i64("timestamp", 10, *Timestamp)) return err;
  }
  if (Duration) {
    if (TErr err = i64("duration", 11, *Duration)) return err;
  }
  if (TraceIDHigh) {
    if (TErr err = i64("trace_id_high", 12, *TraceIDHigh)) return err;
  }
  return EndStruct(p);
}

namespace {

// The binary protocol's primitives, written into a string: numbers big-endian, texts and byte
// lists after their 32-bit length, a field as its type and 16-bit id, a struct ended by STOP.
// `ok` turns false when a length does not fit the protocol's signed 32 bits.
class BinaryWriter {
 public:
  explicit BinaryWriter(std::string& out) : out_(out) {}

  bool ok = true;

  void Byte(std::uint8_t b) { out_ += static_cast<char>(b); }
  template <class U>
  void Big(U v) {
    char b[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i)
      b[i] = static_cast<char>(v >> (8 * (sizeof(U) - 1 - i)));
    out_.append(b, sizeof b);
  }
  void I16(std::int16_t v) { Big(static_cast<std::uint16_t>(v)); }
  void I32(std::int32_t v) { Big(static_cast<std::uint32_t>(v)); }
  void I64(std::int64_t v) { Big(static_cast<std::uint64_t>(v)); }
  void Length(std::size_t n) {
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
  w.I32(static_cast<std::int32_t>(b.AnnotationType));
  if (b.Host) {
    w.Field(TType::STRUCT, 4);
    Encode(w, *b.Host);
  }
  w.Stop();
}

}  // namespace

std::optional<std::string> EncodeBinary(const Span& span) {
  std::string out;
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
  if (span.Debug) {
    w.Field(TType::BOOL, 9);
    w.Byte(1);
  }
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
