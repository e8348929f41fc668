// The compact Thrift runtime used to encode spans: type ids, transports, the binary protocol and
// the exception records.
#pragma once

#include "lib/thrift/application_exception.hpp"
#include "lib/thrift/binary_protocol.hpp"
#include "lib/thrift/exception.hpp"
#include "lib/thrift/protocol.hpp"
#include "lib/thrift/transport.hpp"
#include "lib/thrift/types.hpp"
