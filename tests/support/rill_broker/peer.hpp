// A loopback Rill broker for tests, started in-process. It speaks the broker side of the wire
// protocol with its own encoder and decoder (sharing no code with the client library, so a fault
// in one is not mirrored by the other): it answers the authentication, sends heartbeats or
// withholds them, answers bind/unbind/status requests, and decodes and records every message
// record written to it on a data connection. Its answers can be scripted through Options.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rill_broker {

class Reader;

// One authentication the peer read.
struct AuthAttempt {
  std::string user;
  std::string queue;       // queue name: the queue description up to its zero byte
  std::string queue_type;  // what follows the zero byte
  std::string pass;
  bool has_separator = false;  // whether the queue description held the zero byte
};

// One message record received on a data connection.
struct Record {
  std::string exchange;
  std::string route;
  std::array<std::uint8_t, 16> id{};
  std::string payload;
};

struct Options {
  // Raw bytes sent as the answer to the authentication in place of the acceptance
  // (0xaa00, key length, key). Unset: accept with `key`.
  std::optional<std::vector<std::uint8_t>> auth_answer;
  std::string key = "peer-key";
  // Read the authentication and never answer it.
  bool stall_auth = false;
  // Heartbeats sent on an accepted command connection: one every `hb_interval`, `hb_count` of
  // them (0: none, -1: for as long as the connection lasts).
  std::chrono::milliseconds hb_interval{200};
  int hb_count = 0;
  // Raw bytes sent on an accepted command connection right after the acceptance.
  std::vector<std::uint8_t> after_auth;
  // Raw bytes sent on each data connection once its key has been read.
  std::vector<std::uint8_t> data_send;
  // Answers to requests.
  std::uint32_t bind_route_id = 7;
  std::uint32_t unbind_success = 1;
  std::map<std::string, std::uint32_t> status = {{"queued", 3}, {"sent", 42}};
  // Keep every decoded record (Records); when false only RecordCount grows, for long runs.
  bool keep_records = true;
};

class Peer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port) and starts accepting at once.
  explicit Peer(Options opts = {}, std::uint16_t port = 0);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Options for connections accepted from now on.
  void SetOptions(Options opts);
  // Closes the listener and every connection and joins every thread (idempotent).
  void Stop();
  // Closes the command connections that are open now (the listener stays up).
  void DropCommandConnections();

  std::vector<AuthAttempt> Auths() const;
  std::vector<Record> Records() const;
  std::size_t RecordCount() const;
  // Every byte the client sent on command connections after the authentication, in order.
  std::vector<std::uint8_t> CommandBytes() const;
  // Keys presented by data connections, in order.
  std::vector<std::string> DataKeys() const;
  int CommandConnections() const;
  int DataConnections() const;
  // Heartbeats (0xbea7) received from the client.
  int HeartBeatsReceived() const;
  // Heartbeat requests received, as intervals in milliseconds.
  std::vector<std::uint16_t> HeartBeatRequests() const;
  // Time the peer sent its last heartbeat (epoch when none).
  std::chrono::steady_clock::time_point LastHeartBeatSent() const;

  // Waits until `pred` holds or `timeout` passes; the result of the last evaluation. `pred` may
  // call the accessors above; it is evaluated after every change the peer records (and at least
  // every 20 ms).
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

  // A loopback port that nothing listens on at the moment of the call.
  static std::uint16_t FreePort();

 private:
  struct Connection;

  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> c);
  void ServeCommand(Connection& c, Reader& r, const Options& opts);
  void ServeData(Connection& c, Reader& r, const Options& opts);
  void SendHeartBeats(std::shared_ptr<Connection> c, Options opts);
  void Changed();  // with mu_ held

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  std::uint64_t changes_ = 0;
  Options opts_;
  std::list<std::shared_ptr<Connection>> conns_;
  std::vector<AuthAttempt> auths_;
  std::vector<Record> records_;
  std::size_t record_count_ = 0;
  std::vector<std::uint8_t> cmd_bytes_;
  std::vector<std::string> data_keys_;
  int cmd_conns_ = 0;
  int data_conns_ = 0;
  int hbs_received_ = 0;
  std::vector<std::uint16_t> hb_requests_;
  std::chrono::steady_clock::time_point last_hb_sent_{};
};

}  // namespace rill_broker
