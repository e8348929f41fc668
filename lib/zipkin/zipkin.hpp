// Zipkin version 1 span records and their Thrift binary encoding.
//
// EncodeBinary emits each record field by field in id order; optional fields are written only
// when present. A span is written without any message envelope, so the bytes are exactly one Span
// struct as the Zipkin collectors read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zipkin {

using Bytes = std::vector<std::uint8_t>;

// Well-known annotation values.
inline constexpr std::string_view CLIENT_SEND = "cs";
inline constexpr std::string_view CLIENT_RECV = "cr";
inline constexpr std::string_view SERVER_SEND = "ss";
inline constexpr std::string_view SERVER_RECV = "sr";
inline constexpr std::string_view LOCAL_COMPONENT = "lc";
inline constexpr std::string_view CLIENT_ADDR = "ca";
inline constexpr std::string_view SERVER_ADDR = "sa";

// How a binary annotation's value bytes are to be read. Written as I32.
enum class AnnotationType : std::int64_t {
  BOOL = 0,
  BYTES = 1,
  I16 = 2,
  I32 = 3,
  I64 = 4,
  DOUBLE = 5,
  STRING = 6,
};

// The type's name ("BOOL" ... "STRING"), "<UNSET>" for any other value.
std::string String(AnnotationType t);

// A network endpoint: the service and where it runs.
struct Endpoint {
  std::int32_t Ipv4 = 0;  // IPv4 address as a big-endian number: 10.0.0.1 is 0x0A000001
  std::int16_t Port = 0;
  std::string ServiceName;
  std::optional<Bytes> Ipv6;  // written only when present

  // "Endpoint({Ipv4:... Port:... ServiceName:... Ipv6:...})"
  std::string String() const;
};

// An event in time.
struct Annotation {
  std::int64_t Timestamp = 0;  // microseconds since the Unix epoch
  std::string Value;
  std::shared_ptr<const Endpoint> Host;  // written only when set

  std::string String() const;
};

// A key with a typed value.
struct BinaryAnnotation {
  std::string Key;
  Bytes Value;  // written even when empty
  zipkin::AnnotationType AnnotationType = zipkin::AnnotationType::BOOL;
  std::shared_ptr<const Endpoint> Host;  // written only when set

  std::string String() const;
};

struct Span {
  std::int64_t TraceID = 0;
  std::string Name;
  std::int64_t ID = 0;
  std::optional<std::int64_t> ParentID;
  std::vector<Annotation> Annotations;              // always written, also when empty
  std::vector<BinaryAnnotation> BinaryAnnotations;  // always written, also when empty
  bool Debug = false;                               // written only when true
  std::optional<std::int64_t> Timestamp;            // microseconds since the Unix epoch
  std::optional<std::int64_t> Duration;             // microseconds
  std::optional<std::int64_t> TraceIDHigh;

  std::string String() const;
};

// The Thrift binary encoding of a record (one struct, no envelope); for a span, exactly the
// bytes a collector reads. nullopt when a text, byte list or list is longer than the protocol's
// signed 32-bit length allows.
std::optional<std::string> EncodeBinary(const Span& span);
std::optional<std::string> EncodeBinary(const Endpoint& e);
std::optional<std::string> EncodeBinary(const Annotation& a);
std::optional<std::string> EncodeBinary(const BinaryAnnotation& b);

// The record's String(), or "<nil>" when it is absent.

std::string String(const Endpoint* p);
std::string String(const Annotation* p);
std::string String(const BinaryAnnotation* p);
std::string String(const Span* p);

}  // namespace zipkin
