#include "lib/zipkin/zipkin.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "tests/support/testing/hex.hpp"
#include "tests/support/testing/wire_decoder.hpp"

namespace zk = zipkin;
namespace wire = glimpsor::testing::wire;
using glimpsor::testing::FromHex;
using glimpsor::testing::Hex;

namespace {

template <class R>
std::string Encode(const R& record) {
  std::optional<std::string> bytes = zk::EncodeBinary(record);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

std::shared_ptr<const zk::Endpoint> Local() {
  return std::make_shared<zk::Endpoint>(zk::Endpoint{0x0A000001, 0, "glimpsor", std::nullopt});
}

zk::Bytes B(std::string_view s) {
  return zk::Bytes(s.begin(), s.end());
}

}  // namespace

TEST(Zipkin, EndpointLayout) {
  // 10.0.0.1, port 0, an 8-byte service name, no IPv6.
  EXPECT_EQ(Hex(Encode(*Local())),
            "08 00 01 0a 00 00 01 06 00 02 00 00 0b 00 03 00 00 00 08 " + Hex("glimpsor") + " 00");
  zk::Endpoint v6{-1, -2, "", zk::Bytes{0xfe, 0x80}};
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

  zk::BinaryAnnotation b{"error", zk::Bytes{1}, zk::AnnotationType::BOOL, nullptr};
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
  // List body: element type struct, a count of 2, then the records back to back. Each ends with
  // its own stop byte, so nothing separates them.
  const std::string ba = "0c 00 00 00 02 " + Hex(Encode(s.BinaryAnnotations[0])) + " " +
                         Hex(Encode(s.BinaryAnnotations[1]));
  const std::string head = "0a 00 01 11 22 33 44 55 66 77 88 0b 00 03 00 00 00 05 " + Hex("image") +
                           " 0a 00 04 01 02 03 04 05 06 07 08";
  // 1600000000000000 is 00 05 af 31 07 a4 00 00 in hex. The last 00 is the span's stop byte, so a
  // variant without these two fields must add its own.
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
  // With both times cleared, the high trace id directly follows the binary annotations, and the
  // shared tail cannot be used for the comparison.
  s.Timestamp.reset();
  s.Duration.reset();
  EXPECT_EQ(Hex(Encode(s)), head +
                                " 0a 00 05 ff ff ff ff ff ff ff ff 0f 00 06 0c 00 00 00 00 "
                                "0f 00 08 " +
                                ba + " 0a 00 0c 00 00 00 00 00 00 00 02 00");
}

// Spans with and without each optional part, long texts and byte lists included, read back whole
// with the independent reader.
TEST(Zipkin, VariedSpansDecodeWithAnIndependentReader) {
  auto v6 = std::make_shared<zk::Endpoint>(
      zk::Endpoint{-1, -2, "", zk::Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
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
                                {"error", zk::Bytes{1}, zk::AnnotationType::BOOL, nullptr},
                                {"", {}, zk::AnnotationType::BYTES, v6},
                                {"n", B("\x00\xff"), zk::AnnotationType::I64, nullptr}};
  spans[2].Debug = true;
  spans[2].TraceIDHigh = -1;
  spans[3] = spans[2];
  spans[3].Name = std::string(300, 'n');
  spans[3].Annotations.clear();
  spans[3].Timestamp.reset();
  spans[3].ParentID.reset();
  spans[3].BinaryAnnotations[0].Value = zk::Bytes(70000, 'x');
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const zk::Span& s = spans[i];
    wire::Struct d = wire::DecodeStruct(Encode(s));
    EXPECT_EQ(d.at(1).Int(), s.TraceID) << i;
    EXPECT_EQ(d.at(3).Str(), s.Name) << i;
    EXPECT_EQ(d.at(4).Int(), s.ID) << i;
    EXPECT_EQ(d.count(5), s.ParentID ? 1u : 0u) << i;
    EXPECT_EQ(d.count(9), s.Debug ? 1u : 0u) << i;
    EXPECT_EQ(d.count(10), s.Timestamp ? 1u : 0u) << i;
    EXPECT_EQ(d.count(12), s.TraceIDHigh ? 1u : 0u) << i;
    if (s.TraceIDHigh) {
      EXPECT_EQ(d.at(12).Int(), *s.TraceIDHigh) << i;
    }
    const auto& anns = d.at(6).Lst().items;
    ASSERT_EQ(anns.size(), s.Annotations.size()) << i;
    for (std::size_t j = 0; j < anns.size(); ++j) {
      EXPECT_EQ(anns[j].Rec().at(1).Int(), s.Annotations[j].Timestamp) << i << "/" << j;
      EXPECT_EQ(anns[j].Rec().at(2).Str(), s.Annotations[j].Value) << i << "/" << j;
      EXPECT_EQ(anns[j].Rec().count(3), s.Annotations[j].Host ? 1u : 0u) << i << "/" << j;
    }
    const auto& bins = d.at(8).Lst().items;
    ASSERT_EQ(bins.size(), s.BinaryAnnotations.size()) << i;
    for (std::size_t j = 0; j < bins.size(); ++j) {
      const zk::BinaryAnnotation& b = s.BinaryAnnotations[j];
      EXPECT_EQ(bins[j].Rec().at(1).Str(), b.Key) << i << "/" << j;
      EXPECT_EQ(bins[j].Rec().at(2).Str(), std::string(b.Value.begin(), b.Value.end()))
          << i << "/" << j;
      EXPECT_EQ(bins[j].Rec().at(3).Int(), static_cast<std::int64_t>(b.AnnotationType))
          << i << "/" << j;
    }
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
                         {"error", zk::Bytes{1}, zk::AnnotationType::BOOL, nullptr}};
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

TEST(Zipkin, AnnotationTypeText) {
  EXPECT_EQ(zk::String(zk::AnnotationType::BOOL), "BOOL");
  EXPECT_EQ(zk::String(zk::AnnotationType::STRING), "STRING");
  EXPECT_EQ(zk::String(static_cast<zk::AnnotationType>(7)), "<UNSET>");
  EXPECT_EQ(zk::String(static_cast<zk::AnnotationType>(-1)), "<UNSET>");
  EXPECT_EQ(zk::String(zk::AnnotationType::I64), "I64");
}

TEST(Zipkin, DiagnosticText) {
  EXPECT_EQ(zk::String(static_cast<const zk::Span*>(nullptr)), "<nil>");
  EXPECT_EQ(zk::String(static_cast<const zk::Endpoint*>(nullptr)), "<nil>");
  EXPECT_EQ(Local()->String(), "Endpoint({Ipv4:167772161 Port:0 ServiceName:glimpsor Ipv6:[]})");
  zk::Annotation a{5, "v", nullptr};
  EXPECT_EQ(a.String(), "Annotation({Timestamp:5 Value:v Host:<nil>})");
  zk::BinaryAnnotation b{"k", zk::Bytes{1, 2}, zk::AnnotationType::BYTES, nullptr};
  EXPECT_EQ(b.String(), "BinaryAnnotation({Key:k Value:[1 2] AnnotationType:BYTES Host:<nil>})");
  zk::Span s;
  s.Name = "x";
  s.Duration = 3;
  EXPECT_EQ(s.String(),
            "Span({TraceID:0 Name:x ID:0 ParentID:<nil> Annotations:[] BinaryAnnotations:[] "
            "Debug:false Timestamp:<nil> Duration:3 TraceIDHigh:<nil>})");
}
