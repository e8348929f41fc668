/*
 * Moves an error record between an object and a TProtocol. Read walks the fields up to the STOP
 * marker and Write emits them in id order; both end at the first failed call and hand back its
 * error.
 */
#include "lib/thrift/application_exception.hpp"

#include "lib/thrift/protocol.hpp"

namespace thrift {

TErr TApplicationException::Read(TProtocol& iprot) {
  std::string name;
  if (TErr err = iprot.ReadStructBegin(name)) return err;
  for (;;) {
    TType type;
    std::int16_t id;
    if (TErr err = iprot.ReadFieldBegin(name, type, id)) return err;
    if (type == TType::STOP) break;
    // Id and type must both match, so a field 1 sent as I32 goes to Skip, which consumes it and
    // keeps the input aligned on the next field. Absent fields leave message_ and type_ as they
    // were.
    if (id == 1 && type == TType::STRING) {
      if (TErr err = iprot.ReadString(message_)) return err;
    } else if (id == 2 && type == TType::I32) {
      if (TErr err = iprot.ReadI32(type_)) return err;
    } else if (TErr err = Skip(iprot, type, DEFAULT_RECURSION_DEPTH)) {
      return err;
    }
    if (TErr err = iprot.ReadFieldEnd()) return err;
  }
  return iprot.ReadStructEnd();
}

TErr TApplicationException::Write(TProtocol& oprot) const {
  if (TErr err = oprot.WriteStructBegin("TApplicationException")) return err;
  if (!message_.empty()) {
    if (TErr err = oprot.WriteFieldBegin("message", TType::STRING, 1)) return err;
    if (TErr err = oprot.WriteString(message_)) return err;
    if (TErr err = oprot.WriteFieldEnd()) return err;
  }
  if (TErr err = oprot.WriteFieldBegin("type", TType::I32, 2)) return err;
  if (TErr err = oprot.WriteI32(type_)) return err;
  if (TErr err = oprot.WriteFieldEnd()) return err;
  if (TErr err = oprot.WriteFieldStop()) return err;
  return oprot.WriteStructEnd();
}

}  // namespace thrift
