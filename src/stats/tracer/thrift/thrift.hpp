// The compact Thrift runtime used to encode spans: type ids, transports, the binary protocol and
// the exception records.
#pragma once

#include "src/stats/tracer/thrift/application_exception.hpp"
#include "src/stats/tracer/thrift/binary_protocol.hpp"
#include "src/stats/tracer/thrift/exception.hpp"
#include "src/stats/tracer/thrift/protocol.hpp"
#include "src/stats/tracer/thrift/transport.hpp"
#include "src/stats/tracer/thrift/types.hpp"
