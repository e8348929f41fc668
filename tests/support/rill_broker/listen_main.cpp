// glimpsor-rill-listen: runs the loopback Rill broker peer on 127.0.0.1 and prints every message
// record it receives, one line each, so the service's log and trace output can be watched locally.
//
//   glimpsor-rill-listen [--port N]     (default 8765)
//
// Line format: "<exchange> <route> <payload>". Log records (exchange "logging", route "logs.*")
// show their JSON text; trace records (route "zipkin.thrift.*") and anything else show the payload
// size. Control bytes are printed as \xNN so a record always stays on one line. Runs until SIGINT
// or SIGTERM, then stops the peer and exits 0.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "tests/support/rill_broker/peer.hpp"
#include "tests/support/testing/listen.hpp"

namespace {

using glimpsor::testing::AppendPrintable;
using glimpsor::testing::PrintFrom;
using glimpsor::testing::StopSignals;

constexpr std::uint16_t kDefaultPort = 8765;

void Usage() {
  std::fprintf(stderr, "usage: glimpsor-rill-listen [--port N]   (N: 1-65535, default %u)\n",
               kDefaultPort);
}

bool ParsePort(const std::string& text, std::uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned long n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + static_cast<unsigned long>(ch - '0');
  }
  if (n == 0 || n > 65535) return false;
  *port = static_cast<std::uint16_t>(n);
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string FormatRecord(const rill_broker::Record& r) {
  std::string line;
  AppendPrintable(line, r.exchange);
  line += ' ';
  AppendPrintable(line, r.route);
  line += ' ';
  if (r.exchange == "logging" && StartsWith(r.route, "logs.")) {
    std::string_view json = r.payload;
    while (!json.empty() && (json.back() == '\n' || json.back() == '\r'))
      json.remove_suffix(1);
    AppendPrintable(line, json);
  } else if (StartsWith(r.route, "zipkin.thrift.")) {
    line.append("[thrift span, ").append(std::to_string(r.payload.size())).append(" bytes]");
  } else {
    line.append("[").append(std::to_string(r.payload.size())).append(" bytes]");
  }
  line += '\n';
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = kDefaultPort;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (arg == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else if (StartsWith(arg, "--port=")) {
      value = arg.substr(7);
    } else {
      Usage();
      return 2;
    }
    if (!ParsePort(value, &port)) {
      std::fprintf(stderr, "glimpsor-rill-listen: bad port %s\n", value.c_str());
      Usage();
      return 2;
    }
  }

  // Before the peer starts its threads, so that the stop signals reach only the loop below.
  const StopSignals stop;

  rill_broker::Options opts;
  // Accept any credentials and keep the client's heartbeat check satisfied (it allows three of
  // its own intervals, one second by default, between the broker's heartbeats).
  opts.hb_count = -1;
  opts.hb_interval = std::chrono::milliseconds(200);

  try {
    rill_broker::Peer peer(opts, port);
    std::fprintf(stderr, "glimpsor-rill-listen: listening on 127.0.0.1:%u (Ctrl-C to stop)\n",
                 peer.Port());

    // The peer keeps the records it decodes; print the ones past `printed` on every poll.
    std::size_t printed = 0;
    stop.PollUntilStopped([&] {
      if (peer.RecordCount() > printed) PrintFrom(peer.Records(), printed, FormatRecord);
    });
    peer.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "glimpsor-rill-listen: %s\n", e.what());
    return 1;
  }
  return 0;
}
