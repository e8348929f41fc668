/*
 * Creates the runtime's errors and converts between their kinds. Transport failures enter as
 * arbitrary errors, and NewTProtocolException gives them a protocol kind; PrependError adds
 * context while keeping the family. Conversions build new objects instead of changing the shared,
 * const originals, and pass nullptr through as success.
 */
#include "lib/thrift/exception.hpp"

#include "lib/thrift/application_exception.hpp"

namespace thrift {

TErr NewError(std::string msg) {
  return std::make_shared<PlainError>(std::move(msg));
}

const TErr& ErrEOF() {
  // One shared object is returned on each call, which lets TBinaryProtocol::ReadAll recognise end
  // of input by comparing pointers.
  static const TErr err = NewError("EOF");
  return err;
}

const TErr& ErrUnexpectedEOF() {
  static const TErr err = NewError("unexpected EOF");
  return err;
}

std::string CorruptInputError::Error() const {
  return "illegal base64 data at input byte " + std::to_string(offset_);
}

TErr NewTProtocolException(const TErr& err) {
  if (!err) return nullptr;
  // Returning the same object makes repeated conversion harmless: a BAD_VERSION error keeps its
  // kind through further layers.
  if (dynamic_cast<const TProtocolException*>(err.get()) != nullptr) return err;
  if (dynamic_cast<const CorruptInputError*>(err.get()) != nullptr) {
    return std::make_shared<TProtocolException>(INVALID_DATA, err->Error());
  }
  return std::make_shared<TProtocolException>(UNKNOWN_PROTOCOL_EXCEPTION, err->Error());
}

TErr NewTProtocolExceptionWithType(int type_id, const TErr& err) {
  if (!err) return nullptr;
  return std::make_shared<TProtocolException>(type_id, err->Error());
}

TErr NewTTransportException(int type_id, std::string msg) {
  return std::make_shared<TTransportException>(type_id, NewError(std::move(msg)));
}

TErr PrependError(std::string_view prefix, const TErr& err) {
  if (!err) return nullptr;
  std::string msg(prefix);
  msg += err->Error();
  if (auto* te = dynamic_cast<const TTransportException*>(err.get())) {
    return std::make_shared<TTransportException>(te->TypeId(), NewError(std::move(msg)));
  }
  if (auto* pe = dynamic_cast<const TProtocolException*>(err.get())) {
    return std::make_shared<TProtocolException>(pe->TypeId(), std::move(msg));
  }
  if (auto* ae = dynamic_cast<const TApplicationException*>(err.get())) {
    return std::make_shared<TApplicationException>(ae->TypeId(), std::move(msg));
  }
  // A CorruptInputError ends here and loses its class, so converting it afterwards gives
  // UNKNOWN_PROTOCOL_EXCEPTION, not INVALID_DATA.
  return NewError(std::move(msg));
}

}  // namespace thrift
