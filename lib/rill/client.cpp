#include "lib/rill/client.hpp"

#include <unistd.h>

#include <condition_variable>
#include <vector>

#include <fmt/format.h>

#include "lib/core/host.hpp"

namespace rill {

using core::Chan;
using core::ChanStatus;
using core::Context;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReplyQueueLen = 10;    // completed replies of one cycle (cmds)
constexpr std::size_t kPendingQueueLen = 10;  // requests waiting for their reply (cx_queue)
constexpr nanoseconds kMaxHeartBeat = std::chrono::seconds(1);
constexpr nanoseconds kMinHeartBeat = milliseconds(1);

// Wakes the command task when one of the queues it waits on may have something for it.
class Waker {
 public:
  void Wake() {
    std::lock_guard lock(mu_);
    ready_ = true;
    cv_.notify_all();
  }
  // Waits until woken since the last Wait.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
    ready_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

// Collects the writes of the framing primitives in memory, so that a batch of message records
// goes to the connection in one send instead of seven sends per record. The bytes on the wire
// are the same.
class BatchWriter : public Stream {
 public:
  static constexpr std::size_t kFlushAt = 64 * 1024;

  explicit BatchWriter(Conn& conn) : conn_(conn) {}
  IoResult Write(const std::uint8_t* data, std::size_t len) override {
    buf_.insert(buf_.end(), data, data + len);
    return {len, std::nullopt};
  }
  IoResult Read(std::uint8_t*, std::size_t) override { return {0, std::string("write only")}; }
  bool Empty() const { return buf_.empty(); }
  std::size_t Size() const { return buf_.size(); }
  Err Flush() {
    if (buf_.empty()) return std::nullopt;
    IoResult r = conn_.Write(buf_.data(), buf_.size());
    buf_.clear();
    return r.err;
  }

 private:
  Conn& conn_;
  std::vector<std::uint8_t> buf_;
};

std::vector<std::string> SplitN(const std::string& s, char sep, std::size_t n) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() + 1 < n) {
    std::size_t at = s.find(sep, start);
    if (at == std::string::npos) break;
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(s.substr(start));
  return parts;
}

}  // namespace

// The per-cycle state of the command connection: the queues the receiver and the ticker share
// with the command task, and the context that stops both at the cycle's end.
struct Client::Cycle {
  std::shared_ptr<Conn> conn;
  Context ctx;
  core::CancelFunc cancel;
  Chan<CmdInstr> cmds{kReplyQueueLen};
  Chan<CmdInstr> cx_queue{kPendingQueueLen};
  Chan<bool> tick{1};
};

std::unique_ptr<Client> Client::NewClient() {
  return std::unique_ptr<Client>(new Client());
}

Client::Client() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  SetHeartBeat(std::chrono::seconds(1));
}

Client::~Client() {
  Close();
}

void Client::SetNonBlocking(bool on) {
  non_blocking_.store(on);
}

void Client::SetHooks(Hooks* hooks) {
  hooks_.store(hooks);
}

void Client::SetIoTimeout(milliseconds d) {
  std::lock_guard lock(mu_);
  io_timeout_ = d;
}

Err Client::Creds(const std::string& host, std::uint16_t port, const std::string& sender,
                  const std::string& pass) {
  std::lock_guard lock(mu_);
  if (!user_.empty()) return std::string("Creds already called");
  std::vector<std::string> parts = SplitN(sender, '/', 3);
  user_ = parts[0];
  if (parts.size() == 1) {
    std::string hn = core::HostName();
    hn = hn.substr(0, hn.find('.'));
    if (hn.empty()) hn = "unknown";
    auto r = static_cast<std::uint32_t>(RandomUint64());
    queue_ = fmt::format("q-{}-{}-{:08x}", hn, ::getpid(), r);
    queue_type_.clear();
  } else {
    queue_ = parts[1];
    queue_type_ = parts.size() == 3 ? parts[2] : std::string();
  }
  if (queue_type_.empty()) queue_type_ = "mem";
  pass_ = pass;
  host_ = host;
  port_ = port;
  return std::nullopt;
}

void Client::SetHeartBeat(nanoseconds interval) {
  {
    std::unique_lock lock(hb_mu_);
    // A zero or negative interval would make the ticker spin; one millisecond is the floor.
    interval = std::clamp(interval, kMinHeartBeat, kMaxHeartBeat);
    cmd_hb_interval_ = interval;
    cmd_hb_max_age_ = 3 * interval;
  }
  if (data_ready_.load()) HeartBeat();
}

void Client::HeartBeat() {
  CmdInstr instr;
  instr.cmd = kHbReq;
  instr.interval = HeartBeatInterval();
  cmdq_.Send(ctx_, std::move(instr));
}

// The command task's own heartbeat request: it never waits for room in the command queue, which
// nothing drains while the command connection is down.
void Client::HeartBeatFromTask() {
  CmdInstr instr;
  instr.cmd = kHbReq;
  instr.interval = HeartBeatInterval();
  cmdq_.TrySend(std::move(instr));
}

Err Client::Connect() {
  Err err;
  {
    std::lock_guard lock(mu_);
    if (user_.empty()) err = "Creds must be called before Connect";
  }
  if (!err && connected_.exchange(true)) err = "Already connected";
  if (!err) {
    std::lock_guard lock(close_mu_);
    if (stop_.load()) {
      err = "client closed";
    } else {
      worker_thread_ = std::thread([this] { Worker(); });
      data_thread_ = std::thread([this] { DataWorker(); });
    }
  }
  if (err) ReportError(*err);
  return err;
}

bool Client::Publish(Message m) {
  if (non_blocking_.load()) return q_.TrySend(std::move(m)) == ChanStatus::Ok;
  return q_.Send(ctx_, std::move(m)) == ChanStatus::Ok;
}

bool Client::QueueCmd(CmdInstr instr) {
  return cmdq_.TrySend(std::move(instr)) == ChanStatus::Ok;
}

bool Client::Bind(std::string exchange, std::uint16_t flags, std::string program) {
  CmdInstr instr;
  instr.cmd = kBindReq;
  instr.bind.exchange = std::move(exchange);
  instr.bind.flags = flags;
  instr.bind.program = std::move(program);
  return QueueCmd(std::move(instr));
}

bool Client::Unbind(std::string exchange, std::uint32_t route_id) {
  CmdInstr instr;
  instr.cmd = kUnbindReq;
  instr.unbind.exchange = std::move(exchange);
  instr.unbind.route_id = route_id;
  return QueueCmd(std::move(instr));
}

bool Client::Status() {
  CmdInstr instr;
  instr.cmd = kStatusReq;
  return QueueCmd(std::move(instr));
}

void Client::Close() {
  std::lock_guard lock(close_mu_);
  stop_.store(true);
  cancel_();
  cmdq_.Close();
  q_.Close();
  signal_.Close();
  {
    std::lock_guard cl(conn_mu_);
    if (cmd_conn_) cmd_conn_->Retire();
    if (data_conn_) data_conn_->Retire();
  }
  if (worker_thread_.joinable()) worker_thread_.join();
  if (data_thread_.joinable()) data_thread_.join();
}

std::optional<std::string> Client::Error() const {
  std::lock_guard lock(mu_);
  return error_;
}
std::string Client::Host() const {
  std::lock_guard lock(mu_);
  return host_;
}
std::uint16_t Client::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}
std::string Client::User() const {
  std::lock_guard lock(mu_);
  return user_;
}
std::string Client::Queue() const {
  std::lock_guard lock(mu_);
  return queue_;
}
std::string Client::QueueType() const {
  std::lock_guard lock(mu_);
  return queue_type_;
}
RouteKey Client::Key() const {
  std::lock_guard lock(mu_);
  return key_;
}
nanoseconds Client::HeartBeatInterval() const {
  std::shared_lock lock(hb_mu_);
  return cmd_hb_interval_;
}
nanoseconds Client::HeartBeatMaxAge() const {
  std::shared_lock lock(hb_mu_);
  return cmd_hb_max_age_;
}

void Client::ReportError(const std::string& text, ErrorKind kind) {
  {
    std::lock_guard lock(mu_);
    error_ = text;
  }
  if (Hooks* h = hooks_.load()) h->ErrorLogHook(*this, text, kind);
}

void Client::SetConn(std::shared_ptr<Conn>& slot, std::shared_ptr<Conn> conn) {
  std::lock_guard lock(conn_mu_);
  slot = std::move(conn);
  // Close may have run between the connect and this store: it could not see this connection.
  if (slot && stop_.load()) slot->Retire();
}

// ---- command task ----

void Client::Worker() {
  while (!stop_.load()) {
    WorkerLoop();
    if (Hooks* h = hooks_.load()) h->DisconnectHook(*this);
    std::shared_ptr<Conn> data;
    {
      std::lock_guard lock(conn_mu_);
      data = data_conn_;
    }
    if (data) data->Retire();
  }
}

Err Client::ConnectInternal(std::shared_ptr<Conn>& out, ErrorKind& kind) {
  std::string host;
  std::uint16_t port;
  milliseconds io_timeout;
  {
    std::lock_guard lock(mu_);
    host = host_;
    port = port_;
    io_timeout = io_timeout_;
  }
  auto [conn, err, dial_kind] = Conn::Dial(host, port, kConnectTimeout);
  kind = dial_kind;
  if (err) return err;
  out = conn;
  SetConn(cmd_conn_, conn);
  // The authentication must answer in time; afterwards reads wait for as long as the broker is
  // quiet (the heartbeat age test bounds that when the broker sends heartbeats).
  if ((err = conn->SetReadTimeout(io_timeout))) return err;
  if ((err = conn->SetWriteTimeout(io_timeout))) return err;
  if ((err = WriteUint32(*conn, kCmdMode))) return err;

  err = Authenticate(*conn);
  if (Hooks* h = hooks_.load()) h->AuthHook(*this, err);
  if (err) return err;
  if ((err = conn->SetReadTimeout(milliseconds(0)))) return err;
  data_ready_.store(true);
  HeartBeatFromTask();
  return std::nullopt;
}

Err Client::Authenticate(Conn& conn) {
  AuthCreds creds;
  {
    std::lock_guard lock(mu_);
    creds = AuthCreds{user_, queue_, queue_type_, pass_};
  }
  RouteKey key;
  Err err = Auth(conn, creds, key, [this](const std::string& text) {
    if (Hooks* h = hooks_.load()) h->ErrorLogHook(*this, text, ErrorKind::Other);
  });
  if (!err) {
    std::lock_guard lock(mu_);
    key_ = key;
  }
  return err;
}

void Client::WorkerLoop() {
  std::shared_ptr<Conn> conn;
  ErrorKind kind = ErrorKind::Other;
  if (Err err = ConnectInternal(conn, kind)) {
    if (conn) conn->Retire();
    SetConn(cmd_conn_, nullptr);
    data_ready_.store(false);
    ReportError(*err, kind);
    signal_.Send(ctx_, true);
    return;
  }

  Cycle cy;
  cy.conn = conn;
  auto [cctx, ccancel] = Context::WithCancel(ctx_);
  cy.ctx = cctx;
  cy.cancel = ccancel;
  std::thread ticker([this, &cy] { HeartBeatTicker(cy); });
  signal_.Send(ctx_, true);
  std::thread receiver([this, &cy] { CommandReceiver(cy); });

  Waker waker;
  auto wake = [&waker] { waker.Wake(); };
  std::uint64_t w_cmds = cy.cmds.Watch(wake);
  std::uint64_t w_cmdq = cmdq_.Watch(wake);
  std::uint64_t w_tick = cy.tick.Watch(wake);
  auto reg = ctx_.OnDone(wake);

  Err cycle_err;
  bool tick_open = true;
  int start = 0;
  while (!stop_.load() && !cycle_err) {
    bool got = false;
    // Look at the three sources starting from a rotating position, so none is preferred.
    for (int i = 0; i < 3 && !got && !cycle_err; ++i) {
      switch ((start + i) % 3) {
        case 0: {
          ChanStatus st;
          auto reply = cy.cmds.TryRecv(&st);
          if (reply) {
            got = true;
            HandleHook(*reply);
          } else if (st == ChanStatus::Closed) {
            got = true;
            cycle_err = "reading on command channel terminated";
          }
          break;
        }
        case 1: {
          ChanStatus st;
          auto instr = cmdq_.TryRecv(&st);
          if (instr) {
            got = true;
            cycle_err = SendCommand(cy, *instr);
          }
          break;
        }
        case 2: {
          if (!tick_open) break;
          ChanStatus st;
          auto t = cy.tick.TryRecv(&st);
          if (st == ChanStatus::Closed) {
            tick_open = false;
            break;
          }
          if (!t) break;
          got = true;
          bool needed;
          SteadyClock::time_point last;
          nanoseconds max_age;
          {
            std::shared_lock lock(hb_mu_);
            needed = cmd_hb_needed_;
            last = cmd_hb_last_;
            max_age = cmd_hb_max_age_;
          }
          // Until the broker's first heartbeat there is nothing to answer and no age to test.
          if (!needed) break;
          if ((cycle_err = WriteUint16(*conn, kHb))) break;
          if (last < SteadyClock::now() - max_age) cycle_err = "dead: missing heartbeat";
          break;
        }
      }
    }
    start = (start + 1) % 3;
    if (!got && !cycle_err && !stop_.load()) waker.Wait();
  }
  ctx_.Unregister(reg);
  cy.cmds.Unwatch(w_cmds);
  cmdq_.Unwatch(w_cmdq);
  cy.tick.Unwatch(w_tick);

  if (cycle_err && !stop_.load()) ReportError(*cycle_err);
  cy.cx_queue.Close();
  cy.cancel();
  conn->Retire();
  SetConn(cmd_conn_, nullptr);
  data_ready_.store(false);
  ticker.join();
  receiver.join();
}

void Client::HeartBeatTicker(Cycle& cy) {
  while (!cy.ctx.Done()) {
    if (cy.ctx.WaitFor(HeartBeatInterval())) break;
    cy.tick.TrySend(true);  // dropped when a tick is already pending
  }
  cy.tick.Close();
}

Err Client::SendCommand(Cycle& cy, const CmdInstr& instr) {
  switch (instr.cmd) {
    case kHbReq: {
      if (Err err = WriteCmd(*cy.conn, instr)) return err;
      std::unique_lock lock(hb_mu_);
      cmd_hb_interval_ = instr.interval;
      cmd_hb_last_ = SteadyClock::now();
      return std::nullopt;
    }
    case kBindReq:
    case kUnbindReq:
    case kStatusReq: {
      // The receiver takes the request when its reply arrives. A broker that leaves requests
      // unanswered must not hold the command task for ever.
      milliseconds io_timeout;
      {
        std::lock_guard lock(mu_);
        io_timeout = io_timeout_;
      }
      auto [wctx, wcancel] = Context::WithTimeout(cy.ctx, io_timeout);
      ChanStatus st = cy.cx_queue.Send(wctx, instr);
      wcancel();
      if (st != ChanStatus::Ok) return std::string("too many requests waiting for a reply");
      return WriteCmd(*cy.conn, instr);
    }
    default:
      return fmt::format("can't send unknown cmd: {:x}", instr.cmd);
  }
}

void Client::CommandReceiver(Cycle& cy) {
  Conn& conn = *cy.conn;
  // Failures that follow from the cycle closing its own connection are not reported.
  auto fail = [&](const std::string& text) {
    if (!conn.Retired() && !stop_.load()) ReportError(text);
  };
  std::optional<CmdInstr> pending;
  for (;;) {
    std::uint16_t code = 0;
    if (Err err = ReadUint16(conn, code)) {
      fail(*err);
      break;
    }
    if (!pending) {
      ChanStatus st;
      auto p = cy.cx_queue.TryRecv(&st);
      if (st == ChanStatus::Closed) break;
      if (p) pending = std::move(p);
    }
    if (code == kHb) {
      std::unique_lock lock(hb_mu_);
      cmd_hb_last_ = SteadyClock::now();
      cmd_hb_needed_ = true;
      continue;
    }
    if (code == kBind) {
      if (!pending || pending->cmd != kBindReq) {
        fail("protocol violation (exp bind, " + CmdInstrString(pending) + ")");
        break;
      }
      if (Err err = ReadUint32(conn, pending->bind.out_route_id)) {
        fail(*err);
        break;
      }
    } else if (code == kUnbind) {
      if (!pending || pending->cmd != kUnbindReq) {
        fail("protocol violation (exp unbind)");
        break;
      }
      if (Err err = ReadUint32(conn, pending->unbind.out_success)) {
        fail(*err);
        break;
      }
    } else if (code == kStatus) {
      if (!pending || pending->cmd != kStatusReq) {
        fail("protocol violation (exp stats)");
        break;
      }
      if (Err err = ReadStatus(conn, pending->status)) {
        fail(*err);
        break;
      }
    } else {
      fail(fmt::format("protocol violation: {:x}", code));
      break;
    }
    if (cy.cmds.Send(cy.ctx, std::move(*pending)) != ChanStatus::Ok) break;
    pending.reset();
  }
  cy.cmds.Close();
}

void Client::HandleHook(const CmdInstr& instr) {
  Hooks* h = hooks_.load();
  if (h == nullptr) return;
  switch (instr.cmd) {
    case kUnbindReq:
      h->UnbindHook(*this, instr.unbind);
      break;
    case kBindReq:
      h->BindHook(*this, instr.bind);
      break;
    case kStatusReq:
      h->StatusHook(*this, instr.status);
      break;
    default:
      break;
  }
}

// ---- data task ----

milliseconds Client::Jitter() {
  std::uniform_int_distribution<int> dist(0, 8191);
  std::lock_guard lock(rand_mu_);
  return milliseconds(4096 - dist(rand_));
}

void Client::DataWorker() {
  nanoseconds backoff{0};
  while (!stop_.load()) {
    if (!signal_.Recv(ctx_)) break;
    if (data_ready_.load() && DataWorkerLoop()) backoff = nanoseconds(0);
    if (stop_.load()) break;
    if (backoff > nanoseconds(0)) {
      nanoseconds total = backoff + Jitter();
      if (total > nanoseconds(0)) ctx_.WaitFor(total);
    } else {
      backoff = milliseconds(16);
    }
    if (backoff < std::chrono::seconds(1)) backoff += backoff / 16;
  }
}

bool Client::DataWorkerLoop() {
  SetConn(data_conn_, nullptr);
  std::string host;
  std::uint16_t port;
  milliseconds io_timeout;
  RouteKey key;
  {
    std::lock_guard lock(mu_);
    host = host_;
    port = port_;
    io_timeout = io_timeout_;
    key = key_;
  }
  auto [conn, err, kind] = Conn::Dial(host, port, kConnectTimeout);
  if (!err) err = conn->SetNoDelay(false);
  if (!err) err = conn->SetWriteTimeout(io_timeout);
  if (!err) err = DataOpen(*conn, key);
  if (err) {
    if (conn) conn->Retire();
    ReportError(*err, conn ? ErrorKind::Other : kind);
    return false;
  }
  SetConn(data_conn_, conn);

  auto [dctx, dcancel] = Context::WithCancel(ctx_);
  std::thread sender([this, conn = conn, dctx = dctx] { DataSender(conn, dctx); });
  DataReceiver(*conn);
  conn->Retire();
  dcancel();
  sender.join();
  SetConn(data_conn_, nullptr);
  return true;
}

void Client::DataSender(const std::shared_ptr<Conn>& conn, const Context& ctx) {
  // Records are batched while more messages are waiting and sent when the queue runs empty (or
  // the batch is large). The first message after a quiet spell is held for up to kSendLinger so
  // that those right behind it go in the same send: publishers hand over messages one at a time,
  // and waking this thread and sending for each would cost more than the message. A failed send
  // loses the batch it carried; the receiver reports the broken connection.
  BatchWriter batch(*conn);
  Chan<Message>::Receiver rx(q_, kSendLinger);
  while (data_ready_.load() && !stop_.load()) {
    std::optional<Message> m;
    if (batch.Empty()) {
      m = rx.Recv(ctx);
      if (!m) break;
    } else {
      m = q_.TryRecv();
      if (!m) {
        if (batch.Flush()) break;
        continue;
      }
    }
    if (WriteMsg(batch, *m, peermode_)) break;
    if (batch.Size() >= BatchWriter::kFlushAt && batch.Flush()) break;
  }
  // Whatever is still batched goes out before the connection is closed.
  batch.Flush();
  conn->Close();
}

void Client::DataReceiver(Conn& conn) {
  while (data_ready_.load()) {
    Message m;
    if (Err err = ReadMsg(conn, m)) {
      if (!conn.Retired() && !stop_.load()) ReportError(*err);
      return;
    }
    if (Hooks* h = hooks_.load()) h->MessageHook(*this, m);
  }
}

}  // namespace rill
