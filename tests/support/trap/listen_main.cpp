// glimpsor-trap-listen: runs the loopback metrics trap over plain HTTP on 127.0.0.1 and prints
// every request it receives, so the service's metric submissions can be watched locally.
//
//   glimpsor-trap-listen
//
// The trap listens on a free port of its own choosing; the URL is printed on start (first line of
// stderr). Each request prints one line: "<method> <target> (<n> metrics) <body>", where n is the
// number of members of the JSON document in the body ("not JSON" otherwise). Control bytes are
// printed as \xNN so a request always stays on one line. Requests are answered with 204 No Content,
// on which the service counts the submitted metrics itself. Runs until SIGINT or SIGTERM.
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tests/support/testing/listen.hpp"
#include "tests/support/trap/trap_server.hpp"

namespace {

using glimpsor::support::TrapReply;
using glimpsor::support::TrapRequest;
using glimpsor::support::TrapServer;
using glimpsor::testing::AppendPrintable;
using glimpsor::testing::PrintFrom;
using glimpsor::testing::StopSignals;

std::string MetricCount(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return "not JSON";
  if (!doc.is_object()) return "not a JSON object";
  return std::to_string(doc.size()) + " metrics";
}

std::string FormatRequest(const TrapRequest& r) {
  std::string line;
  AppendPrintable(line, r.method);
  line += ' ';
  AppendPrintable(line, r.target);
  line += " (" + MetricCount(r.body) + ") ";
  AppendPrintable(line, r.body);
  line += '\n';
  return line;
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fprintf(
        stderr,
        "usage: glimpsor-trap-listen\n"
        "  (no options: the trap listens on a free port of 127.0.0.1 and prints its URL)\n");
    return 2;
  }

  // Before the trap starts its thread, so that the stop signals reach only the loop below.
  const StopSignals stop;

  try {
    TrapServer::Options opts;
    opts.mode = TrapServer::Mode::Http;
    opts.default_reply = TrapReply::Status(204);
    auto trap = TrapServer::Start(std::move(opts));
    std::fprintf(stderr, "%s\n", trap->URL("/").c_str());
    std::fprintf(stderr, "glimpsor-trap-listen: listening (Ctrl-C to stop)\n");

    // The trap keeps the requests it reads; print the ones past `printed` on every poll.
    std::size_t printed = 0;
    stop.PollUntilStopped([&] {
      if (trap->RequestCount() > printed) PrintFrom(trap->Requests(), printed, FormatRequest);
    });
    trap->Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "glimpsor-trap-listen: %s\n", e.what());
    return 1;
  }
  return 0;
}
