// The settings as the README's table and the Debian settings file document them, compared with the
// variables Load reads: every variable appears in both, once, with the default a default-built
// Settings holds, and nothing else appears but the variables the metrics library reads itself.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/config.hpp"

namespace config = glimpsor::config;

namespace {

// Read by lib/quorvantmetrics from the environment, not by Load; documented beside the others.
const std::set<std::string> kLibraryVariables = {"QUORVANT_PLATFORM_CA_FILE", "QUORVANT_API_HOST"};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ')
    s.remove_suffix(1);
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view by) {
  std::vector<std::string> out;
  while (true) {
    auto at = s.find(by);
    out.emplace_back(Trim(s.substr(0, at)));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + by.size());
  }
}

// The default as the README writes it: `3s`, or "empty".
std::string ReadmeForm(const std::string& text) {
  return text.empty() ? "empty" : "`" + text + "`";
}

// What a documentation says: each variable with the text of its default cell or value (for a
// README row of one variable, the whole cell, which may go on to explain the default).
struct Documented {
  std::map<std::string, std::string> defaults;
  std::vector<std::string> faults;  // rows that cannot be read, variables listed twice
};

// A names cell: `A`, `B`, with `…_X_Y` standing for the first name with its last two
// "_"-separated words replaced by X and Y.
std::vector<std::string> RowNames(std::string_view cell) {
  std::vector<std::string> names;
  for (std::string name : Split(cell, ", ")) {
    if (name.size() >= 2 && name.front() == '`' && name.back() == '`')
      name = name.substr(1, name.size() - 2);
    static constexpr std::string_view kEllipsis = "\u2026";
    if (name.starts_with(kEllipsis) && !names.empty()) {
      std::string tail = name.substr(kEllipsis.size());
      std::string head = names.front();
      for (char c : tail) {
        if (c == '_') head = head.substr(0, head.rfind('_'));
      }
      name = head + tail;
    }
    names.push_back(name);
  }
  return names;
}

void Add(Documented& doc, const std::string& name, std::string value) {
  if (!doc.defaults.emplace(name, std::move(value)).second)
    doc.faults.push_back(name + " is listed twice");
}

// The table under "## Settings": | names | default | meaning |.
Documented ReadmeTable(const std::string& readme) {
  Documented doc;
  bool in_section = false;
  int row = 0;
  for (const std::string& line : Lines(readme)) {
    if (line.starts_with("## ")) in_section = line == "## Settings";
    if (!in_section || !line.starts_with("|")) continue;
    if (++row <= 2) continue;  // the header and the rule under it
    const std::vector<std::string> cells = Split(line, "|");
    if (cells.size() < 4) {
      doc.faults.push_back("a row without three cells: " + line);
      continue;
    }
    const std::vector<std::string> names = RowNames(cells[1]);
    if (names.size() == 1) {
      Add(doc, names[0], cells[2]);
      continue;
    }
    const std::vector<std::string> values = Split(cells[2], ", ");
    if (values.size() != names.size()) {
      doc.faults.push_back("not one default per variable: " + line);
      continue;
    }
    for (std::size_t i = 0; i < names.size(); ++i)
      Add(doc, names[i], values[i]);
  }
  return doc;
}

// The lines "#NAME=value" (each setting, commented out).
Documented DebianFile(const std::string& file) {
  Documented doc;
  for (const std::string& line : Lines(file)) {
    const auto eq = line.find('=');
    if (!line.starts_with("#") || eq == std::string::npos) continue;
    const std::string name = line.substr(1, eq - 1);
    if (name.empty() ||
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos) {
      continue;
    }
    Add(doc, name, line.substr(eq + 1));
  }
  return doc;
}

// How `doc` differs from the variables: `form` turns a default's text into the documentation's,
// and `whole` says whether the documented text must be exactly that or may go on after it.
std::vector<std::string> Compare(const Documented& doc, std::string (*form)(const std::string&),
                                 bool whole) {
  std::vector<std::string> faults = doc.faults;
  const config::Settings defaults;
  std::set<std::string> read;
  for (const config::Variable& v : config::Variables()) {
    read.insert(v.name);
    auto it = doc.defaults.find(v.name);
    if (it == doc.defaults.end()) {
      faults.push_back(std::string(v.name) + " is missing");
      continue;
    }
    const std::string want = form(v.text(defaults));
    const std::string& got = it->second;
    const bool matches =
        whole ? got == want : got == want || (got.starts_with(want) && got[want.size()] == ' ');
    if (!matches) faults.push_back(std::string(v.name) + ": " + got + ", the default is " + want);
  }
  for (const auto& [name, value] : doc.defaults) {
    if (!read.contains(name) && !kLibraryVariables.contains(name))
      faults.push_back(name + " is no setting");
  }
  return faults;
}

std::string Same(const std::string& text) {
  return text;
}

std::vector<std::string> ReadmeFaults(const std::string& readme) {
  return Compare(ReadmeTable(readme), ReadmeForm, false);
}

std::vector<std::string> DebianFaults(const std::string& file) {
  return Compare(DebianFile(file), Same, true);
}

// Every variable's row or line in the documented form, as a documentation without faults has it.
std::string GoodReadme() {
  std::string out = "## Settings\n\n| variable | default | meaning |\n|---|---|---|\n";
  const config::Settings defaults;
  for (const config::Variable& v : config::Variables()) {
    out += "| `";
    out += v.name;
    out += "` | ";
    out += ReadmeForm(v.text(defaults));
    out += " | x |\n";
  }
  return out + "\n## Next\n\n| `GLIMPSOR_ELSEWHERE` | `1` | a table of another section |\n";
}

std::string GoodDebian() {
  std::string out = "# The settings.\n";
  const config::Settings defaults;
  for (const config::Variable& v : config::Variables()) {
    out += '#';
    out += v.name;
    out += '=';
    out += v.text(defaults);
    out += '\n';
  }
  return out + "# GLIMPSOR_SERVER_HOSTS=example,localhost\n";
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

TEST(SettingsDocumented, ReadmeTableAndDebianFileGiveEveryVariableItsDefault) {
  const std::string root = GLIMPSOR_SOURCE_DIR;
  const std::string readme = ReadFile(root + "/README.md");
  const std::string debian = ReadFile(root + "/deploy/debian/glimpsor.default");
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(debian.empty());
  EXPECT_EQ(ReadmeFaults(readme), std::vector<std::string>());
  EXPECT_EQ(DebianFaults(debian), std::vector<std::string>());
}

// The comparison itself, on small documents: each fault is found and named.
TEST(SettingsDocumented, FaultsFound) {
  struct Case {
    const char* what;
    std::vector<std::string> (*faults)(const std::string&);
    std::string doc;
    std::vector<std::string> want;
  };
  const std::string readme = GoodReadme();
  const std::string debian = GoodDebian();
  const Case cases[] = {
      {"readme as it should be", ReadmeFaults, readme, {}},
      {"debian as it should be", DebianFaults, debian, {}},
      {"readme, rows joined",
       ReadmeFaults,
       Replace(Replace(readme, "| `GLIMPSOR_CHROMIUM_WIDTH` | `1260` | x |\n", ""),
               "| `GLIMPSOR_CHROMIUM_HEIGHT` | `920` |",
               "| `GLIMPSOR_CHROMIUM_WIDTH`, `GLIMPSOR_CHROMIUM_HEIGHT` | `1260`, `920` |"),
       {}},
      {"readme, a name abbreviated",
       ReadmeFaults,
       Replace(Replace(readme, "| `GLIMPSOR_SERVER_BODY_TIMEOUT` | `30s` | x |\n", ""),
               "| `GLIMPSOR_SERVER_HEADER_TIMEOUT` | `10s` |",
               "| `GLIMPSOR_SERVER_HEADER_TIMEOUT`, `\u2026_BODY_TIMEOUT` | `10s`, `30s` |"),
       {}},
      {"readme, a default explained",
       ReadmeFaults,
       Replace(readme, "| empty | x |\n", "| empty (the peer's address) | x |\n"),
       {}},
      {"readme, a wrong default",
       ReadmeFaults,
       Replace(readme, "| `3s` |", "| `5s` |"),
       {"GLIMPSOR_SETTLE_LIMIT: `5s`, the default is `3s`"}},
      {"readme, a default that only starts like the right one",
       ReadmeFaults,
       Replace(readme, "| `81900000` |", "| `81900000`0 |"),
       {"GLIMPSOR_MAX_CAPTURE_PIXELS: `81900000`0, the default is `81900000`"}},
      {"readme, a row missing",
       ReadmeFaults,
       Replace(readme, "| `GLIMPSOR_CACHE_SIZE` | `256` | x |\n", ""),
       {"GLIMPSOR_CACHE_SIZE is missing"}},
      {"readme, a row twice",
       ReadmeFaults,
       Replace(readme, "|---|---|---|\n", "|---|---|---|\n| `GLIMPSOR_WORKERS` | `8` | x |\n"),
       {"GLIMPSOR_WORKERS is listed twice"}},
      {"readme, a variable no one reads",
       ReadmeFaults,
       Replace(readme, "|---|---|---|\n", "|---|---|---|\n| `GLIMPSOR_GONE` | `1` | x |\n"),
       {"GLIMPSOR_GONE is no setting"}},
      {"readme, joined defaults that do not count the names",
       ReadmeFaults,
       Replace(readme, "| `GLIMPSOR_LOG_SIZE` | `100` |",
               "| `GLIMPSOR_LOG_SIZE`, `GLIMPSOR_GONE` | `100` |"),
       {"not one default per variable: | `GLIMPSOR_LOG_SIZE`, `GLIMPSOR_GONE` | `100` | x |",
        "GLIMPSOR_LOG_SIZE is missing"}},
      {"debian, a wrong default",
       DebianFaults,
       Replace(debian, "#GLIMPSOR_SHARE_CAPTURES=true\n", "#GLIMPSOR_SHARE_CAPTURES=false\n"),
       {"GLIMPSOR_SHARE_CAPTURES: false, the default is true"}},
      {"debian, a default with more after it",
       DebianFaults,
       Replace(debian, "#GLIMPSOR_CACHE_TTL=0\n", "#GLIMPSOR_CACHE_TTL=0 (none)\n"),
       {"GLIMPSOR_CACHE_TTL: 0 (none), the default is 0"}},
      {"debian, a line missing",
       DebianFaults,
       Replace(debian, "#GLIMPSOR_API_TOKENS=\n", ""),
       {"GLIMPSOR_API_TOKENS is missing"}},
      {"debian, a line twice",
       DebianFaults,
       debian + "#GLIMPSOR_LOG_LEVEL=INFO\n",
       {"GLIMPSOR_LOG_LEVEL is listed twice"}},
      {"debian, the library's own and a stranger",
       DebianFaults,
       debian + "#QUORVANT_API_HOST=api.example\n#GLIMPSOR_GONE=\n",
       {"GLIMPSOR_GONE is no setting"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.faults(c.doc), c.want) << c.what;
}
