// An independent reader of the Thrift binary layout for tests: it parses bytes straight from the
// wire format (type byte, big-endian id, big-endian integers, length-prefixed strings) into a tree,
// without using the runtime under test, so encoders are not checked against themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace glimpsor::testing::wire {

struct Node;
using Struct = std::map<int, Node>;  // field id -> value
struct List {
  int elem_type = 0;
  std::vector<Node> items;
};

struct Node {
  int type = 0;  // the wire type byte
  std::variant<std::int64_t, double, std::string, List, Struct> v;

  std::int64_t Int() const { return std::get<std::int64_t>(v); }
  const std::string& Str() const { return std::get<std::string>(v); }
  const List& Lst() const { return std::get<List>(v); }
  const Struct& Rec() const { return std::get<Struct>(v); }
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : b_(bytes) {}

  // Reads one struct (fields up to the stop byte) and requires that nothing follows it.
  Struct WholeStruct() {
    Struct s = ReadStruct();
    if (pos_ != b_.size()) throw std::runtime_error("trailing bytes after struct");
    return s;
  }

  Struct ReadStruct() {
    Struct s;
    std::vector<int> order;
    for (;;) {
      int type = U8();
      if (type == 0) break;
      int id = static_cast<std::int16_t>(Big(2));
      if (!order.empty() && id <= order.back()) throw std::runtime_error("field ids out of order");
      order.push_back(id);
      s[id] = Value(type);
    }
    return s;
  }

  Node Value(int type) {
    Node n;
    n.type = type;
    switch (type) {
      case 2:  // BOOL
      case 3:  // BYTE
        n.v = static_cast<std::int64_t>(static_cast<std::int8_t>(U8()));
        break;
      case 6:
        n.v = static_cast<std::int64_t>(static_cast<std::int16_t>(Big(2)));
        break;
      case 8:
        n.v = static_cast<std::int64_t>(static_cast<std::int32_t>(Big(4)));
        break;
      case 10:
        n.v = static_cast<std::int64_t>(Big(8));
        break;
      case 11: {
        auto len = static_cast<std::int32_t>(Big(4));
        if (len < 0 || pos_ + static_cast<std::size_t>(len) > b_.size()) {
          throw std::runtime_error("bad string length");
        }
        n.v = std::string(b_.substr(pos_, static_cast<std::size_t>(len)));
        pos_ += static_cast<std::size_t>(len);
        break;
      }
      case 12:
        n.v = ReadStruct();
        break;
      case 15: {
        List l;
        l.elem_type = U8();
        auto count = static_cast<std::int32_t>(Big(4));
        if (count < 0) throw std::runtime_error("negative list count");
        for (std::int32_t i = 0; i < count; ++i)
          l.items.push_back(Value(l.elem_type));
        n.v = std::move(l);
        break;
      }
      default:
        throw std::runtime_error("unexpected type " + std::to_string(type));
    }
    return n;
  }

  std::size_t Pos() const { return pos_; }

 private:
  int U8() {
    if (pos_ >= b_.size()) throw std::runtime_error("short input");
    return static_cast<unsigned char>(b_[pos_++]);
  }
  std::uint64_t Big(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i)
      v = (v << 8) | static_cast<std::uint64_t>(U8());
    return v;
  }

  std::string_view b_;
  std::size_t pos_ = 0;
};

inline Struct DecodeStruct(std::string_view bytes) {
  return Reader(bytes).WholeStruct();
}

}  // namespace glimpsor::testing::wire
