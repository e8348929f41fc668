#include "lib/zipkin/zipkin.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "lib/thrift/thrift.hpp"
#include "tests/support/testing/hex.hpp"
#include "tests/support/testing/wire_decoder.hpp"

namespace zk = zipkin;
namespace wire = glimpsor::testing::wire;
using glimpsor::testing::FromHex;
using glimpsor::testing::Hex;

namespace {

template <class R>
std::string Encode(const R& record) {
  auto buf = std::make_shared<thrift::TMemoryBuffer>();
  thrift::TBinaryProtocol p(buf, false, true);
  thrift::TErr err = record.Write(p);
  EXPECT_EQ(err, nullptr) << (err ? err->Error() : "");
  return buf->String();
}

std::shared_ptr<const zk::Endpoint> Local() {
  return std::make_shared<zk::Endpoint>(zk::Endpoint{0x0A000001, 0, "glimpsor", std::nullopt});
}

thrift::Bytes B(std::string_view s) {
  return thrift::Bytes(s.begin(), s.end());
}

}  // namespace

TEST(Zipkin, EndpointLayout) {
  // 10.0.0.1, port 0, an 8-byte service name, no IPv6.
  EXPECT_EQ(Hex(Encode(*Local())),
            "08 00 01 0a 00 00 01 06 00 02 00 00 0b 00 03 00 00 00 08 " + Hex("glimpsor") + " 00");
  zk::Endpoint v6{-1, -2, "", thrift::Bytes{0xfe, 0x80}};
  EXPECT_EQ(Hex(Encode(v6)),
            "08 00 01 ff ff ff ff 06 00 02 ff fe 0b 00 03 00 00 00 00 0b 00 04 00 00 00 02 fe 80 "
            "00");
}

TEST(Zipkin, AnnotationsWriteTheirHostOnlyWhenSet) {
  zk::Annotation a{0x0102030405060708, "sr", nullptr};
  EXPECT_EQ(Hex(Encode(a)), "0a 00 01 01 02 03 04 05 06 07 08 0b 00 02 00 00 00 02 73 72 00");
  a.Host = Local();
  EXPECT_EQ(Hex(Encode(a)),
            "0a 00 01 01 02 03 04 05 06 07 08 0b 00 02 00 00 00 02 73 72 0c 00 03 " +
                Hex(Encode(*Local())) + " 00");

  zk::BinaryAnnotation b{"error", thrift::Bytes{1}, zk::AnnotationType::BOOL, nullptr};
  EXPECT_EQ(Hex(Encode(b)), "0b 00 01 00 00 00 05 " + Hex("error") +
                                " 0b 00 02 00 00 00 01 01 08 00 03 00 00 00 00 00");
  // An empty value is still written, with length 0; the host is field 4.
  zk::BinaryAnnotation e{"k", {}, zk::AnnotationType::STRING, Local()};
  EXPECT_EQ(Hex(Encode(e)),
            "0b 00 01 00 00 00 01 6b 0b 00 02 00 00 00 00 08 00 03 00 00 00 06 "
            "0c 00 04 " +
                Hex(Encode(*Local())) + " 00");
}

TEST(Zipkin, SpanLayoutWritesOnlyPresentFields) {
  zk::Span s;
  s.TraceID = 0x1122334455667788;
  s.Name = "image";
  s.ID = 0x0102030405060708;
  s.BinaryAnnotations = {{"a", B("1"), zk::AnnotationType::STRING, nullptr},
                         {"b", B("2"), zk::AnnotationType::STRING, nullptr}};
  s.Timestamp = 1600000000000000;
  s.Duration = 1;
  const std::string ba = "0c 00 00 00 02 " + Hex(Encode(s.BinaryAnnotations[0])) + " " +
                         Hex(Encode(s.BinaryAnnotations[1]));
  const std::string head = "0a 00 01 11 22 33 44 55 66 77 88 0b 00 03 00 00 00 05 " + Hex("image") +
                           " 0a 00 04 01 02 03 04 05 06 07 08";
  const std::string tail = " 0a 00 0a 00 05 af 31 07 a4 00 00 0a 00 0b 00 00 00 00 00 00 00 01 00";
  // Fields 1, 3, 4, 6 (empty), 8 (two records), 10, 11, stop; no 5, 9 or 12.
  EXPECT_EQ(Hex(Encode(s)), head + " 0f 00 06 0c 00 00 00 00 0f 00 08 " + ba + tail);

  // Debug adds 02 00 09 01 between the binary annotations and the timestamp.
  s.Debug = true;
  EXPECT_EQ(Hex(Encode(s)),
            head + " 0f 00 06 0c 00 00 00 00 0f 00 08 " + ba + " 02 00 09 01" + tail);

  // Parent id is field 5 after the id; the high trace id is field 12 before the stop byte.
  s.Debug = false;
  s.ParentID = -1;
  s.TraceIDHigh = 2;
  s.Timestamp.reset();
  s.Duration.reset();
  EXPECT_EQ(Hex(Encode(s)), head +
                                " 0a 00 05 ff ff ff ff ff ff ff ff 0f 00 06 0c 00 00 00 00 "
                                "0f 00 08 " +
                                ba + " 0a 00 0c 00 00 00 00 00 00 00 02 00");
}

// The direct encoding is the protocol writer's, byte for byte, for spans with and without each
// optional part.
TEST(Zipkin, DirectEncodingIsTheProtocolWritersBytes) {
  auto v6 = std::make_shared<zk::Endpoint>(zk::Endpoint{
      -1, -2, "", thrift::Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
  std::vector<zk::Span> spans(4);
  spans[1].TraceID = 0x1122334455667788;
  spans[1].Name = "image";
  spans[1].ID = -5;
  spans[1].ParentID = 0;
  spans[1].Annotations = {{1000, "event text", Local()}, {-1, "", nullptr}, {7, "v6", v6}};
  spans[1].Timestamp = 1600000000000000;
  spans[1].Duration = 0;
  spans[2] = spans[1];
  spans[2].BinaryAnnotations = {{"lc", B("glimpsor"), zk::AnnotationType::STRING, Local()},
                                {"error", thrift::Bytes{1}, zk::AnnotationType::BOOL, nullptr},
                                {"", {}, zk::AnnotationType::BYTES, v6},
                                {"n", B("\x00\xff"), zk::AnnotationType::I64, nullptr}};
  spans[2].Debug = true;
  spans[2].TraceIDHigh = -1;
  spans[3] = spans[2];
  spans[3].Name = std::string(300, 'n');
  spans[3].Annotations.clear();
  spans[3].Timestamp.reset();
  spans[3].ParentID.reset();
  spans[3].BinaryAnnotations[0].Value = thrift::Bytes(70000, 'x');
  for (std::size_t i = 0; i < spans.size(); ++i) {
    std::optional<std::string> direct = zk::EncodeBinary(spans[i]);
    ASSERT_TRUE(direct) << i;
    EXPECT_EQ(Hex(*direct), Hex(Encode(spans[i]))) << i;
  }
}

TEST(Zipkin, SpanDecodesWithAnIndependentReader) {
  zk::Span s;
  s.TraceID = 255;
  s.Name = "health";
  s.ID = 7;
  s.ParentID = 255;
  s.Annotations = {{1000, "event text", Local()}};
  s.BinaryAnnotations = {{"lc", B("glimpsor"), zk::AnnotationType::STRING, Local()},
                         {"error", thrift::Bytes{1}, zk::AnnotationType::BOOL, nullptr}};
  s.Timestamp = 42;
  s.Duration = 0;

  wire::Struct d = wire::DecodeStruct(Encode(s));
  EXPECT_EQ((std::set<int>{1, 3, 4, 5, 6, 8, 10, 11}), [&] {
    std::set<int> ids;
    for (auto& [id, _] : d)
      ids.insert(id);
    return ids;
  }());
  EXPECT_EQ(d.at(1).Int(), 255);
  EXPECT_EQ(d.at(3).Str(), "health");
  EXPECT_EQ(d.at(4).Int(), 7);
  EXPECT_EQ(d.at(5).Int(), 255);
  EXPECT_EQ(d.at(10).Int(), 42);
  EXPECT_EQ(d.at(11).Int(), 0);
  const auto& anns = d.at(6).Lst();
  ASSERT_EQ(anns.elem_type, 12);
  ASSERT_EQ(anns.items.size(), 1u);
  EXPECT_EQ(anns.items[0].Rec().at(1).Int(), 1000);
  EXPECT_EQ(anns.items[0].Rec().at(2).Str(), "event text");
  const auto& host = anns.items[0].Rec().at(3).Rec();
  EXPECT_EQ(host.at(1).Int(), 0x0A000001);
  EXPECT_EQ(host.at(2).Int(), 0);
  EXPECT_EQ(host.at(3).Str(), "glimpsor");
  EXPECT_EQ(host.count(4), 0u);
  const auto& bins = d.at(8).Lst();
  ASSERT_EQ(bins.items.size(), 2u);
  EXPECT_EQ(bins.items[0].Rec().at(1).Str(), "lc");
  EXPECT_EQ(bins.items[0].Rec().at(2).Str(), "glimpsor");
  EXPECT_EQ(bins.items[0].Rec().at(3).Int(), 6);
  EXPECT_EQ(bins.items[0].Rec().count(4), 1u);
  EXPECT_EQ(bins.items[1].Rec().at(2).Str(), std::string(1, '\1'));
  EXPECT_EQ(bins.items[1].Rec().at(3).Int(), 0);
  EXPECT_EQ(bins.items[1].Rec().count(4), 0u);
}

namespace {

// A transport that fails its n-th write.
class FailingTransport : public thrift::TTransport {
 public:
  explicit FailingTransport(int fail_at) : fail_at_(fail_at) {}
  thrift::TErr Open() override { return nullptr; }
  thrift::TErr Close() override { return nullptr; }
  bool IsOpen() const override { return true; }
  thrift::TErr Flush() override { return nullptr; }
  thrift::IOResult Read(std::span<std::uint8_t>) override { return {0, thrift::ErrEOF()}; }
  thrift::IOResult Write(std::span<const std::uint8_t> b) override {
    if (writes_++ == fail_at_) {
      return {0, std::make_shared<thrift::TTransportException>(thrift::NOT_OPEN,
                                                               thrift::NewError("boom"))};
    }
    return {b.size(), nullptr};
  }
  std::uint64_t RemainingBytes() const override { return 0; }

 private:
  int fail_at_;
  int writes_ = 0;
};

}  // namespace

TEST(Zipkin, WriteFailuresNameTheStep) {
  zk::Span s;
  s.Name = "n";
  s.Annotations = {{1, "v", Local()}};
  s.Timestamp = 1;

  // Fail every write in turn and collect what each failure reports.
  std::set<std::string> messages;
  for (int i = 0;; ++i) {
    auto t = std::make_shared<FailingTransport>(i);
    thrift::TBinaryProtocol p(t, false, true);
    thrift::TErr err = s.Write(p);
    if (!err) break;
    ASSERT_LT(i, 1000);
    // A transport failure becomes a protocol exception, which keeps its kind when prefixed.
    auto* pe = dynamic_cast<const thrift::TProtocolException*>(err.get());
    ASSERT_NE(pe, nullptr) << err->Error();
    EXPECT_EQ(pe->TypeId(), thrift::UNKNOWN_PROTOCOL_EXCEPTION);
    messages.insert(err->Error());
  }
  for (const char* want : {
           "zipkincore::Span write field begin error 1:trace_id: boom",
           "zipkincore::Span.trace_id (1) field write error: boom",
           "zipkincore::Span.name (3) field write error: boom",
           "zipkincore::Span write field begin error 6:annotations: boom",
           "error writing list begin: boom",
           "zipkincore::Annotation error writing struct: zipkincore::Annotation.value (2) field "
           "write error: boom",
           "zipkincore::Annotation error writing struct: zipkincore::Annotation write field begin "
           "error 3:host: boom",
           "zipkincore::Annotation error writing struct: zipkincore::Endpoint error writing "
           "struct: zipkincore::Endpoint.service_name (3) field write error: boom",
           "zipkincore::Annotation error writing struct: zipkincore::Endpoint error writing "
           "struct: write field stop error: boom",
           "zipkincore::Span.timestamp (10) field write error: boom",
           "write field stop error: boom",
       }) {
    EXPECT_EQ(messages.count(want), 1u) << want;
  }
}

TEST(Zipkin, AnnotationTypeText) {
  EXPECT_EQ(zk::String(zk::AnnotationType::BOOL), "BOOL");
  EXPECT_EQ(zk::String(zk::AnnotationType::STRING), "STRING");
  EXPECT_EQ(zk::String(static_cast<zk::AnnotationType>(7)), "<UNSET>");
  EXPECT_EQ(zk::String(static_cast<zk::AnnotationType>(-1)), "<UNSET>");
  EXPECT_EQ(zk::MarshalText(zk::AnnotationType::I64), "I64");

  zk::AnnotationType t = zk::AnnotationType::I16;
  ASSERT_EQ(zk::AnnotationTypeFromString("DOUBLE", t), nullptr);
  EXPECT_EQ(t, zk::AnnotationType::DOUBLE);
  for (const char* bad : {"string", "", "STRING ", "UNSET"}) {
    thrift::TErr err = zk::UnmarshalText(t, bad);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_EQ(err->Error(), "not a valid AnnotationType string");
    EXPECT_EQ(t, zk::AnnotationType::DOUBLE);  // unchanged on failure
  }
  ASSERT_EQ(zk::UnmarshalText(t, "BYTES"), nullptr);
  EXPECT_EQ(t, zk::AnnotationType::BYTES);
}

TEST(Zipkin, DiagnosticText) {
  EXPECT_EQ(zk::String(static_cast<const zk::Span*>(nullptr)), "<nil>");
  EXPECT_EQ(zk::String(static_cast<const zk::Endpoint*>(nullptr)), "<nil>");
  EXPECT_EQ(Local()->String(), "Endpoint({Ipv4:167772161 Port:0 ServiceName:glimpsor Ipv6:[]})");
  zk::Annotation a{5, "v", nullptr};
  EXPECT_EQ(a.String(), "Annotation({Timestamp:5 Value:v Host:<nil>})");
  zk::BinaryAnnotation b{"k", thrift::Bytes{1, 2}, zk::AnnotationType::BYTES, nullptr};
  EXPECT_EQ(b.String(), "BinaryAnnotation({Key:k Value:[1 2] AnnotationType:BYTES Host:<nil>})");
  zk::Span s;
  s.Name = "x";
  s.Duration = 3;
  EXPECT_EQ(s.String(),
            "Span({TraceID:0 Name:x ID:0 ParentID:<nil> Annotations:[] BinaryAnnotations:[] "
            "Debug:false Timestamp:<nil> Duration:3 TraceIDHigh:<nil>})");
}
