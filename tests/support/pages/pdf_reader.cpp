/*
 * Answers questions about a PDF by running command-line tools on a temporary copy and parsing what
 * they print. The constructor writes the copy into a fresh directory, and the destructor removes
 * that directory with any rendered page. Nothing is cached: each call starts its tool again, and
 * Pages(), Width() and Height() each run pdfinfo through Info().
 */
#include "tests/support/pages/pdf_reader.hpp"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace glimpsor::support::pages {
namespace {

// Runs `argv` (found on PATH) with its standard output read back; its exit status in `status`.
std::string Run(const std::vector<std::string>& argv, int* status = nullptr) {
  // Only standard output goes into the pipe; the tool's standard error stays that of the test.
  int out[2];
  if (::pipe(out) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs the closing null pointer. It returns only on failure, and then _exit ends the
    // child with 127 without running the test program's exit handlers.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its write end, or the read would never reach the end. Reading comes
  // before waitpid because a child with much output blocks on a full pipe until it is drained.
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int st = 0;
  if (pid > 0) ::waitpid(pid, &st, 0);
  // -1 stands for a failed fork or a tool ended by a signal.
  if (status) *status = pid > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return text;
}

// Gives "" when the file cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

PdfReader::PdfReader(const std::string& pdf) {
  std::string tmpl = "/tmp/glimpsor-pdf-XXXXXX";
  // mkdtemp replaces the X's in place. If it fails, dir_ stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  dir_ = tmpl;
  file_ = dir_ + "/doc.pdf";
  // The unnamed stream is closed at the end of this statement, so the file is complete before a
  // tool opens it.
  std::ofstream(file_, std::ios::binary) << pdf;
}

PdfReader::~PdfReader() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::map<std::string, std::string> PdfReader::Info() const {
  std::map<std::string, std::string> fields;
  std::istringstream lines(Run({"pdfinfo", file_}));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first colon only: "Title:  a: b" gives "Title" and "a: b".
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(' ', colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

int PdfReader::Pages() const {
  const auto info = Info();
  auto it = info.find("Pages");
  return it == info.end() ? -1 : std::atoi(it->second.c_str());
}

double PdfReader::Width() const {
  // atof stops at the first character that is not part of the number: "595.92 x 841.92 pts (A4)"
  // gives 595.92. Without the field the result is 0.
  return std::atof(Info()["Page size"].c_str());
}

double PdfReader::Height() const {
  const std::string size = Info()["Page size"];
  // In "595.92 x 841.92 pts (A4)" the separator is at 6, so the height is read from 9.
  const auto x = size.find(" x ");
  return x == std::string::npos ? -1 : std::atof(size.c_str() + x + 3);
}

std::string PdfReader::Text(int page) const {
  const std::string p = std::to_string(page);
  return Run({"pdftotext", "-layout", "-f", p, "-l", p, file_, "-"});
}

std::optional<Pixels> PdfReader::Render(int page, int dpi) const {
  const std::string p = std::to_string(page);
  const std::string out = dir_ + "/page";
  // With -singlefile the output name is exactly `out` plus ".png", without a page number.
  Run({"pdftoppm", "-png", "-singlefile", "-r", std::to_string(dpi), "-f", p, "-l", p, file_, out});
  return DecodePng(ReadFile(out + ".png"));
}

std::string PdfReader::Outline() const {
  // The last argument turns parse exceptions off; bad JSON gives a discarded value, checked below.
  const auto doc = nlohmann::json::parse(Run({"qpdf", "--json=2", "--json-key=outlines", file_}),
                                         nullptr, false);
  std::string titles;
  // Depth first, as a reader lists them.
  auto walk = [&](auto& self, const nlohmann::json& entries) -> void {
    if (!entries.is_array()) return;
    for (const auto& e : entries) {
      titles += e.value("title", std::string()) + "\n";
      if (e.contains("kids")) self(self, e["kids"]);
    }
  };
  if (!doc.is_discarded() && doc.contains("outlines")) walk(walk, doc["outlines"]);
  return titles;
}

std::string PdfReader::Check() const {
  int status = 0;
  std::string said = Run({"qpdf", "--check", file_}, &status);
  return status == 0 ? "" : said;
}

}  // namespace glimpsor::support::pages
