// The service served on a loopback port with a real pool, for the tests that talk HTTP to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "src/server/server.hpp"
#include "src/stats/stats.hpp"
#include "tests/support/testing/eventually.hpp"
#include "tests/support/testing/http_client.hpp"
#include "tests/support/testing/log_sink.hpp"

namespace glimpsor::server {

// The service on a loopback port with its pool and its metrics registries (no broker), logging
// into memory; serving until destroyed.
class Served {
 public:
  explicit Served(config::Settings s) {
    s.log_path = "-";
    port_ = testing::FreePort();
    s.server_address = "127.0.0.1:" + std::to_string(port_);
    base_ = "http://" + s.server_address;
    sink_ = std::make_shared<testing::MemorySink>();
    auto log = std::make_shared<logger::Log>(logger::LvlInfo, sink_);
    auto made = Server::New(s, log, [](const config::Settings& st, const auto& l) {
      auto tel = stats::New(st, l, nullptr);
      if (!tel) return errors::Result<Server::Assembly>(tel.Failure());
      return errors::Result<Server::Assembly>(Server::Assembly{nullptr, *tel});
    });
    EXPECT_TRUE(made.Ok()) << made.Reason();
    if (!made) return;
    srv_ = *made;
    served_ = std::async(std::launch::async, [srv = srv_] { return srv->Serve(); });
  }
  ~Served() {
    if (!srv_) return;
    srv_->Close();
    served_.wait();
  }

  // Waits until a capture can be taken.
  bool Ready() const {
    return testing::Eventually([&] { return testing::Get(base_ + "/ready").status == 200; },
                               std::chrono::seconds(90));
  }
  testing::HttpResponse Image(const std::string& page,
                              std::vector<std::string> headers = {}) const {
    return testing::Get(base_ + "/?url=" + page, std::move(headers));
  }
  // The cumulative value of counter `metric` of the image endpoint, as /stats?all and /metrics
  // both show it (0 when neither has it: it was never counted); -1 when they disagree.
  std::int64_t Counter(const std::string& metric) const {
    nlohmann::json doc =
        nlohmann::json::parse(testing::Get(base_ + "/stats?all").body, nullptr, false);
    std::int64_t in_stats = 0;
    for (const auto& [name, m] : doc.items()) {
      if (name.starts_with(metric + "|") && name.find("kind:image") != std::string::npos)
        in_stats = m.value("_value", std::int64_t{-2});
    }
    std::smatch found;
    const std::string text = testing::Get(base_ + "/metrics").body;
    const std::regex line("\nglimpsor_" + metric + "_total\\{[^}]*kind=\"image\"[^}]*\\} ([0-9]+)");
    const std::int64_t in_metrics =
        std::regex_search(text, found, line) ? std::stoll(found[1].str()) : 0;
    return in_stats == in_metrics ? in_stats : -1;
  }
  const testing::MemorySink& Log() const { return *sink_; }
  // The service itself, for a test that reaches into its cache or its captures in flight.
  Server& Svc() const { return *srv_; }
  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  const std::string& Base() const { return base_; }

 private:
  std::uint16_t port_ = 0;
  std::string base_;
  std::shared_ptr<testing::MemorySink> sink_;
  std::shared_ptr<Server> srv_;
  std::future<errors::Status> served_;
};

}  // namespace glimpsor::server
