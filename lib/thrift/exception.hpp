// Errors of the Thrift runtime.
//
// Every operation of a transport or protocol reports success (nullptr) or an error. The runtime's
// own failures are protocol, transport or application exceptions; transports may also report
// plain errors, which the protocol turns into protocol exceptions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace thrift {

class TError {
 public:
  virtual ~TError() = default;
  virtual std::string Error() const = 0;
};

// The error currency of the runtime: nullptr means success.
using TErr = std::shared_ptr<const TError>;

// An error that is only a message.
class PlainError : public TError {
 public:
  explicit PlainError(std::string msg) : msg_(std::move(msg)) {}
  std::string Error() const override { return msg_; }

 private:
  std::string msg_;
};

TErr NewError(std::string msg);

// End of input: a read found no more bytes. Partial reads of a fixed-size value report
// ErrUnexpectedEOF instead.
const TErr& ErrEOF();
const TErr& ErrUnexpectedEOF();

// Corrupt base64 input, for transports that decode base64; the protocol reports it as invalid data.
class CorruptInputError : public TError {
 public:
  explicit CorruptInputError(std::int64_t offset) : offset_(offset) {}
  std::string Error() const override;
  std::int64_t Offset() const { return offset_; }

 private:
  std::int64_t offset_;
};

// Protocol exception kinds.
inline constexpr int UNKNOWN_PROTOCOL_EXCEPTION = 0;
inline constexpr int INVALID_DATA = 1;
inline constexpr int NEGATIVE_SIZE = 2;
inline constexpr int SIZE_LIMIT = 3;
inline constexpr int BAD_VERSION = 4;
inline constexpr int NOT_IMPLEMENTED = 5;
inline constexpr int DEPTH_LIMIT = 6;

class TProtocolException : public TError {
 public:
  TProtocolException(int type_id, std::string message)
      : type_id_(type_id), message_(std::move(message)) {}
  std::string Error() const override { return message_; }
  int TypeId() const { return type_id_; }

 private:
  int type_id_;
  std::string message_;
};

// No error gives nullptr; a protocol exception is returned as it is; corrupt base64 input becomes
// INVALID_DATA with its message; anything else becomes UNKNOWN_PROTOCOL_EXCEPTION with its message.
TErr NewTProtocolException(const TErr& err);
// No error gives nullptr; otherwise the given kind with the error's message.
TErr NewTProtocolExceptionWithType(int type_id, const TErr& err);

// Transport exception kinds.
inline constexpr int UNKNOWN_TRANSPORT_EXCEPTION = 0;
inline constexpr int NOT_OPEN = 1;
inline constexpr int ALREADY_OPEN = 2;
inline constexpr int TIMED_OUT = 3;
inline constexpr int END_OF_FILE = 4;

class TTransportException : public TError {
 public:
  // `err` is the cause; it must not be nullptr.
  TTransportException(int type_id, TErr err) : type_id_(type_id), err_(std::move(err)) {}
  std::string Error() const override { return err_ ? err_->Error() : std::string(); }
  int TypeId() const { return type_id_; }
  const TErr& Err() const { return err_; }

 private:
  int type_id_;
  TErr err_;
};

TErr NewTTransportException(int type_id, std::string msg);

// An error of the same family as `err` whose message is `prefix` followed by err's message: a
// transport exception keeps its kind (with a plain cause holding the joined message), a protocol
// exception its kind, an application exception its type; anything else becomes a plain error.
// nullptr stays nullptr.
TErr PrependError(std::string_view prefix, const TErr& err);

}  // namespace thrift
