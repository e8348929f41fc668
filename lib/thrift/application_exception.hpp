// The application exception record: the error a Thrift service returns in place of a result.
#pragma once

#include <cstdint>
#include <string>

#include "lib/thrift/exception.hpp"

namespace thrift {

class TProtocol;

// Application exception types.
inline constexpr std::int32_t UNKNOWN_APPLICATION_EXCEPTION = 0;
inline constexpr std::int32_t UNKNOWN_METHOD = 1;
inline constexpr std::int32_t INVALID_MESSAGE_TYPE_EXCEPTION = 2;
inline constexpr std::int32_t WRONG_METHOD_NAME = 3;
inline constexpr std::int32_t BAD_SEQUENCE_ID = 4;
inline constexpr std::int32_t MISSING_RESULT = 5;
inline constexpr std::int32_t INTERNAL_ERROR = 6;
inline constexpr std::int32_t PROTOCOL_ERROR = 7;

class TApplicationException : public TError {
 public:
  TApplicationException() = default;
  TApplicationException(std::int32_t type, std::string message)
      : message_(std::move(message)), type_(type) {}

  std::string Error() const override { return message_; }
  std::int32_t TypeId() const { return type_; }

  // Reads the record: field 1 (STRING) is the message, field 2 (I32) the type; other fields, and
  // known ids of another type, are skipped. The first failure is returned.
  TErr Read(TProtocol& iprot);
  // Writes struct "TApplicationException": field 1 "message" only when not empty, field 2 "type".
  TErr Write(TProtocol& oprot) const;

 private:
  std::string message_;
  std::int32_t type_ = UNKNOWN_APPLICATION_EXCEPTION;
};

}  // namespace thrift
