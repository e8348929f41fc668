// Signed links in the built binary, with access tokens on: the README's own Python and JavaScript
// lines (taken from README.md as they are written there) and `glimpsor sign` each make a link to a
// loopback page that the service captures without a token, while the same link with an option
// added is refused; the log file (at DEBUG, where queries are logged) holds neither a secret nor a
// signature. `glimpsor sign` refuses what no link can carry, with one line and a non-zero status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cmd/glimpsor/e2e_support.hpp"
#include "tests/support/pages/page_server.hpp"
#include "tests/support/testing/http_client.hpp"
#include "tests/support/testing/temp_dir.hpp"

namespace glimpsor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char* const kToken = "tok-e2e-signed-5a9c";
const std::string kSecret = "e2e-signing-secret-6f2d8b1c4a7e9035";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first fenced block of `language` in the README's "Signed links" section.
std::string ReadmeBlock(const std::string& language) {
  const std::string readme = ReadFile(std::string(GLIMPSOR_SOURCE_DIR) + "/README.md");
  const std::size_t section = readme.find("\n## Signed links\n");
  if (section == std::string::npos) return "";
  const std::size_t end = readme.find("\n## ", section + 1);
  const std::string fence = "\n```" + language + "\n";
  const std::size_t open = readme.find(fence, section);
  if (open == std::string::npos || open > end) return "";
  const std::size_t from = open + fence.size();
  const std::size_t close = readme.find("\n```\n", from);
  return close == std::string::npos ? "" : readme.substr(from, close - from + 1);
}

struct Ran {
  int status = -1;  // the exit status; -1 when it did not exit by itself in time
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `argv` with `env`, its output read until it ends or `limit` has passed (then it is killed).
Ran RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
  Ran run;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> cargv, cenv;
  for (auto& a : args)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& v : vars)
    cenv.push_back(v.data());
  cenv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    run.err = "unable to start " + args[0];
    return run;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
        continue;
      }
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  if (open > 0) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  if (open == 0 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

std::string Addr(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

TEST(SignedLinks, TheReadmeLinesAndTheSignCommandMakeLinksTheServiceCaptures) {
  const std::string python = ReadmeBlock("python");
  const std::string javascript = ReadmeBlock("javascript");
  ASSERT_THAT(python, HasSubstr("def signed_link("));
  ASSERT_THAT(javascript, HasSubstr("function signedLink("));

  support::pages::PageServer pages;
  // The selector's text has quotes, parentheses, "!", "*" and letters beyond ASCII, which the two
  // languages' percent-encodings must write the same way.
  pages.SetHtml("/page",
                "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
                "<body style=\"margin:0\"><p title=\"d\xc3\xa9j\xc3\xa0 (vu)!*'\" "
                "style=\"width:120px;height:80px;background:#36c\">signed</p></body></html>");
  const std::string selector = "p[title=\"d\xc3\xa9j\xc3\xa0 (vu)!*'\"]";
  const std::uint16_t port = testing::FreePort();
  const std::map<std::string, std::string> settings = {
      {"GLIMPSOR_SERVER_ADDRESS", Addr(port)},     {"GLIMPSOR_API_TOKENS", kToken},
      {"GLIMPSOR_SIGNING_KEYS", "web:" + kSecret}, {"GLIMPSOR_WORKERS", "1"},
      {"GLIMPSOR_SERVER_TIMEOUT", "2m"},           {"GLIMPSOR_CHROMIUM_TIMEOUT", "2m"},
      {"GLIMPSOR_CHROMIUM_WIDTH", "320"},          {"GLIMPSOR_CHROMIUM_HEIGHT", "240"}};
  e2e::Binary g(settings);
  ASSERT_FALSE(g.WaitFor("glimpsor server listening on").empty()) << g.Output() << g.LogText();

  testing::TempDir dir("glimpsor-signed-e2e");
  // The README's lines, then a call of them with the arguments of SIGN_ARGS.
  const std::string py = dir.Write(
      "sign.py", python +
                     "\nimport json, os\n"
                     "a = json.loads(os.environ['SIGN_ARGS'])\n"
                     "print(signed_link(a['options'], a['key'], a['secret'], a['expires_in']))\n");
  const std::string js = dir.Write(
      "sign.js", javascript +
                     "\nconst a = JSON.parse(process.env.SIGN_ARGS);\n"
                     "console.log(signedLink(a.options, a.key, a.secret, a.expires_in));\n");
  auto args = [&](const nlohmann::json& options) {
    return "SIGN_ARGS=" +
           nlohmann::json{
               {"options", options}, {"key", "web"}, {"secret", kSecret}, {"expires_in", 600}}
               .dump();
  };
  const std::string page = pages.Url("/page");
  const Ran by_python = RunProgram(
      {"/usr/bin/python3", py}, {args({{"url", page}, {"selector", selector}, {"width", "300"}})});
  const Ran by_node = RunProgram(
      {"/usr/bin/node", js}, {args({{"url", page}, {"selector", selector}, {"format", "jpeg"}})});
  std::vector<std::string> env;
  for (const auto& [k, v] : settings)
    env.push_back(k + "=" + v);
  const std::string binary = std::string(GLIMPSOR_BINARY_DIR) + "/cmd/glimpsor/glimpsor";
  const Ran by_command = RunProgram(
      {binary, "sign", "--expires", "10m", page, "selector=" + selector, "format=webp"}, env);

  const struct {
    const char* who;
    const Ran& run;
    const char* content_type;
  } made[] = {
      {"python", by_python, "image/png"},
      {"node", by_node, "image/jpeg"},
      {"glimpsor sign", by_command, "image/webp"},
  };
  std::vector<std::string> signatures;
  for (const auto& m : made) {
    SCOPED_TRACE(m.who);
    ASSERT_EQ(m.run.status, 0) << m.run.err;
    ASSERT_TRUE(m.run.out.starts_with("/?") && m.run.out.ends_with("\n")) << m.run.out;
    EXPECT_EQ(m.run.err, "");
    const std::string link = m.run.out.substr(0, m.run.out.size() - 1);
    signatures.push_back(link.substr(link.size() - 64));
    testing::HttpRequest req;
    req.url = "http://" + Addr(port) + link;
    req.timeout = std::chrono::seconds(150);
    const testing::HttpResponse r = testing::Send(req);
    ASSERT_EQ(r.status, 200) << r.error << r.body << g.LogText();
    EXPECT_EQ(r.Header("Content-Type"), m.content_type);
    req.url += "&full_page=true";
    const testing::HttpResponse extra = testing::Send(req);
    EXPECT_EQ(extra.status, 401) << extra.body;
    EXPECT_THAT(extra.body, HasSubstr("signature does not match"));
  }
  EXPECT_EQ(pages.Hits("/page"), 3u);

  const Ran refused = RunProgram({binary, "sign", page, "headers=x"}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "glimpsor sign: invalid headers: not an option a link can carry\n");
  const Ran unset = RunProgram({binary, "sign", page}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(unset.status, 1);
  EXPECT_EQ(unset.err, "glimpsor sign: GLIMPSOR_SIGNING_KEYS is not set\n");

  g.Signal(SIGTERM);
  EXPECT_EQ(g.WaitExit(), 0) << g.Output();
  const std::string log = g.LogText();
  EXPECT_FALSE(g.Find({"[DEBUG] request received", "\"signature\":[\"redacted\"]"}).empty());
  for (const std::string& secret : signatures)
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  EXPECT_THAT(g.Output(), Not(HasSubstr(kSecret)));
}

}  // namespace
}  // namespace glimpsor
