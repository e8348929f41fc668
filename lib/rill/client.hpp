// The Rill client: keeps a command connection and a data connection to one broker and delivers
// published messages over the data connection.
//
// Use: NewClient, optionally SetNonBlocking and SetHooks, then Creds, then Connect; from then on
// Publish from any thread. Connect only starts the background tasks; they connect, authenticate
// and reconnect by themselves after every failure. Publish never touches the network: it puts the
// message on an in-memory queue of 10000 messages that the data connection drains in order.
//
// Tasks: the command task runs connection cycles one after another (connect, authenticate, then
// heartbeats and commands until a failure); per cycle a heartbeat ticker and a command receiver
// run beside it. The data task opens a data connection after each successful authentication and
// runs its receiver; per data connection a sender writes queued messages. Close stops and joins
// every one of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>

#include "lib/core/chan.hpp"
#include "lib/core/context.hpp"
#include "lib/core/random.hpp"
#include "lib/rill/conn.hpp"
#include "lib/rill/proto.hpp"

namespace rill {

class Client;

// Receives the client's events. Hooks run in the client's background tasks and must return
// quickly: AuthHook and DisconnectHook hold up the command task, MessageHook the data task.
// A hook must not call Close on its client.
class Hooks {
 public:
  virtual ~Hooks() = default;
  // After every authentication exchange; no error on success.
  virtual void AuthHook(Client& c, const Err& err) = 0;
  // A bind reply completed a pending bind request.
  virtual void BindHook(Client& c, const BindReq& req) = 0;
  // A connection cycle of the command task has ended.
  virtual void DisconnectHook(Client& c) = 0;
  // Every failure the client reports, from the task that met it; `kind` tells the failures a
  // caller may want to treat apart (a broker that is not running) without reading the text.
  virtual void ErrorLogHook(Client& c, const std::string& text, ErrorKind kind) = 0;
  // A message received on the data connection; true when the hook consumed it. Messages the hook
  // does not consume are dropped.
  virtual bool MessageHook(Client& c, const Message& m) = 0;
  // A status reply completed a pending status request.
  virtual void StatusHook(Client& c, const StatusMap& status) = 0;
  // An unbind reply completed a pending unbind request.
  virtual void UnbindHook(Client& c, const UnbindReq& req) = 0;
};

class Client {
 public:
  static constexpr std::size_t kQueueLen = 10000;    // message queue capacity (qmaxlen)
  static constexpr std::size_t kCmdQueueLen = 1000;  // command queue capacity
  // How long the data sender holds the first message after a quiet spell for the ones behind it.
  static constexpr std::chrono::milliseconds kSendLinger{2};
  static constexpr std::chrono::milliseconds kConnectTimeout{2000};
  // Bound on the authentication exchange and on every write, so a broker that stalls ends the
  // cycle instead of holding a task for ever. SetIoTimeout changes it.
  static constexpr std::chrono::milliseconds kDefaultIoTimeout{10000};

  // A client with a 10000-message queue, peer mode off and a heartbeat interval of 1 second.
  static std::unique_ptr<Client> NewClient();

  // Stops and joins every background task (Close).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Non-blocking publishing drops a message when the queue is full; blocking publishing waits.
  void SetNonBlocking(bool on);
  // The event receiver; not owned, must outlive the client's tasks (until Close returns).
  void SetHooks(Hooks* hooks);
  // Stores the credentials. The sender is "user", "user/queue" or "user/queue/type": with no
  // "/" the queue name is generated ("q-<host>-<pid>-<8 hex digits>"); an empty type is "mem".
  // Fails with "Creds already called" once a user is set.
  Err Creds(const std::string& host, std::uint16_t port, const std::string& sender,
            const std::string& pass);
  // Sets the heartbeat interval (at most 1 second, at least 1 millisecond) and a maximum age of
  // three intervals; while authenticated, asks the broker for the new interval.
  void SetHeartBeat(std::chrono::nanoseconds interval);
  // Queues a heartbeat request with the current interval, waiting while the command queue is
  // full (until Close).
  void HeartBeat();
  // Starts the background tasks. Fails with "Creds must be called before Connect" without a user
  // and with "Already connected" the second time. Does not wait for the broker.
  Err Connect();
  // Queues a message; false when it was not queued (queue full in non-blocking mode, or closed).
  bool Publish(Message m);

  // Requests for the command connection; the replies reach BindHook, UnbindHook and StatusHook.
  // False when the command queue is full or closed.
  bool Bind(std::string exchange, std::uint16_t flags, std::string program);
  bool Unbind(std::string exchange, std::uint32_t route_id);
  bool Status();

  // Bound on the authentication exchange and on writes (default kDefaultIoTimeout); applies to
  // connections made afterwards.
  void SetIoTimeout(std::chrono::milliseconds d);

  // Stops the background tasks, closes both connections and the queues, and waits for every task
  // to end. Idempotent. Messages still queued are dropped.
  void Close();

  // Text of the last error reported, if any.
  std::optional<std::string> Error() const;
  std::string Host() const;
  std::uint16_t Port() const;
  std::string User() const;
  std::string Queue() const;
  std::string QueueType() const;
  RouteKey Key() const;  // authentication key of the last successful authentication
  bool Connected() const { return connected_.load(); }
  bool DataReady() const { return data_ready_.load(); }
  std::chrono::nanoseconds HeartBeatInterval() const;
  std::chrono::nanoseconds HeartBeatMaxAge() const;
  // Messages waiting in the queue.
  std::size_t Queued() const { return q_.Len(); }

 private:
  Client();

  struct Cycle;

  void ReportError(const std::string& text, ErrorKind kind = ErrorKind::Other);
  void HeartBeatFromTask();
  void Worker();
  void WorkerLoop();
  Err ConnectInternal(std::shared_ptr<Conn>& out, ErrorKind& kind);
  Err Authenticate(Conn& conn);
  Err SendCommand(Cycle& cy, const CmdInstr& instr);
  void CommandReceiver(Cycle& cy);
  void HeartBeatTicker(Cycle& cy);
  void HandleHook(const CmdInstr& instr);
  void DataWorker();
  bool DataWorkerLoop();
  void DataSender(const std::shared_ptr<Conn>& conn, const core::Context& ctx);
  void DataReceiver(Conn& conn);
  std::chrono::milliseconds Jitter();
  void SetConn(std::shared_ptr<Conn>& slot, std::shared_ptr<Conn> conn);
  bool QueueCmd(CmdInstr instr);

  // Credentials and last error.
  mutable std::mutex mu_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::optional<std::string> error_;
  std::string user_, pass_, queue_, queue_type_;
  RouteKey key_;
  std::chrono::milliseconds io_timeout_ = kDefaultIoTimeout;

  // Current connections, swapped under conn_mu_ and never used for I/O under it.
  std::mutex conn_mu_;
  std::shared_ptr<Conn> cmd_conn_, data_conn_;

  std::atomic<bool> stop_{false};

  mutable std::shared_mutex hb_mu_;
  bool cmd_hb_needed_ = false;
  std::chrono::nanoseconds cmd_hb_interval_{0};
  std::chrono::nanoseconds cmd_hb_max_age_{0};
  std::chrono::steady_clock::time_point cmd_hb_last_{};

  const bool peermode_ = false;
  std::atomic<bool> non_blocking_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> data_ready_{false};

  core::Chan<CmdInstr> cmdq_{kCmdQueueLen};
  core::Chan<Message> q_{kQueueLen};
  core::Chan<bool> signal_{1};
  std::atomic<Hooks*> hooks_{nullptr};

  // Jitter for the data task's backoff.
  std::mutex rand_mu_;
  std::mt19937_64 rand_ = core::SeededEngine();

  // Ends every wait of the background tasks on Close.
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::mutex close_mu_;
  std::thread worker_thread_, data_thread_;
};

}  // namespace rill
