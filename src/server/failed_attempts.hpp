// Failed access token attempts, counted per client (GLIMPSOR_AUTH_FAILURE_LIMIT).
//
// A client's first failed attempt opens a window of one second; once it has failed `limit` times
// in its window, every request it makes is refused until the window ends, whatever token it
// presents, so that a guess made meanwhile is never even checked. The next failure after that
// opens a new window. A client here is what ClientName (client.hpp) gives without a token: the
// configured client header's first address, or the peer's address.
//
// Only clients that failed are kept, in a table of at most `capacity` clients; when it is full, the
// client that was seen longest ago is forgotten first (a client whose window is over has nothing
// left to remember), so the memory this takes stays bounded however many addresses ask.
//
// Times are given by the caller (a steady clock's), which keeps the counting a pure function of
// what happened when. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace glimpsor::server {

// Clients the table keeps at most by default.
inline constexpr std::size_t kFailedAttemptClients = 4096;

class FailedAttempts {
 public:
  using Clock = std::chrono::steady_clock;

  // A refusal: how long until the client may try again, and whether it is the first refusal of
  // this window (the one worth a log line; the others are only counted).
  struct Refusal {
    Clock::duration retry_after;
    bool first;
  };

  // `limit` < 1 is taken as 1.
  explicit FailedAttempts(std::int64_t limit, std::size_t capacity = kFailedAttemptClients,
                          Clock::duration window = std::chrono::seconds(1));
  FailedAttempts(const FailedAttempts&) = delete;
  FailedAttempts& operator=(const FailedAttempts&) = delete;

  // Whether `client` is refused at `now` (it has failed `limit` times in its window), counting the
  // refusal when it is.
  std::optional<Refusal> Refused(std::string_view client, Clock::time_point now);
  // Counts a failed attempt of `client` at `now`.
  void Failed(std::string_view client, Clock::time_point now);
  // The clients kept now.
  std::size_t Clients() const;

 private:
  struct Entry {
    std::string client;
    Clock::time_point start;  // of the window
    std::int64_t failures = 0;
    std::int64_t refusals = 0;
  };
  using List = std::list<Entry>;  // most recently seen first

  // The entry of `client`, moved to the front; nullptr when it is not kept.
  Entry* Find(std::string_view client);

  const std::int64_t limit_;
  const std::size_t capacity_;
  const Clock::duration window_;
  mutable std::mutex mu_;  // guards what follows
  List order_;
  // Keys view the client names held by the entries of order_, whose nodes never move.
  std::unordered_map<std::string_view, List::iterator> index_;
};

}  // namespace glimpsor::server
