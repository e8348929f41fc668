// Ads and trackers blocked with filter lists: the filter engine of the blocker directory's npm
// package runs in a blank page of its own in each browser (the engine page, in a browser context
// of its own that nothing else uses). Its CommonJS modules are read once per process and put
// together here into one program; the lists are read and parsed into an engine once per process,
// by the first job that asks for it, and each later browser's engine page restores that engine
// from its saved form (tens of milliseconds instead of hundreds). The request guard asks the engine
// page about each paused request (one Runtime.evaluate), and the page edits ask it for the style
// that hides what the lists hide on the captured document.
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/scope.hpp"
#include "src/browser/browser.hpp"
#include "src/browser/internal/devtools.hpp"
#include "src/browser/internal/files.hpp"

namespace glimpsor::browser {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The engine's package, from the blocker directory.
constexpr const char* kEngineEntry = "node_modules/@ghostery/adblocker/dist/commonjs/index.js";

// How long a job waits, at each try, for another job of the same browser that is loading the
// engine; it tries again until its own context ends.
constexpr auto kLoadingTry = std::chrono::milliseconds(50);
// How long closing an engine page that failed to load may take.
constexpr auto kDisposeLimit = std::chrono::seconds(2);

// The engine's interface in the engine page, once its modules are loaded: `load` parses the lists,
// `match` tells whether a request is blocked, `cosmetics` gives the style that hides what the lists
// hide on a document, `save` writes the parsed engine compressed, as base64, and `restore` reads
// it back (what the engine pages of later browsers start from: a third of the bytes to send).
// MODULES is the table of modules and ENTRY the engine's own.
constexpr const char* kProgram =
    "(() => { if (globalThis.__glimpsorAds) return true;"
    "const modules = MODULES; const loaded = {};"
    "const load = (id) => {"
    "  if (loaded[id]) return loaded[id].exports;"
    "  const [body, deps] = modules[id]; const module = {exports: {}}; loaded[id] = module;"
    "  body.call(module.exports, module.exports, (name) => {"
    "    if (!(name in deps)) throw new Error('cannot find module ' + name);"
    "    return load(deps[name]); }, module);"
    "  return module.exports; };"
    "const lib = load(ENTRY);"
    "const gzip = async (bytes, through) => new Uint8Array(await new Response("
    "  new Blob([bytes]).stream().pipeThrough(through)).arrayBuffer());"
    "globalThis.__glimpsorAds = {"
    "  engine: null,"
    "  load(lists) { this.engine = lib.FiltersEngine.parse(lists.join('\\n'),"
    "    {loadNetworkFilters: true, loadCosmeticFilters: true}); return true; },"
    "  match(r) { return this.engine.match(lib.Request.fromRawDetails(r)).match === true; },"
    "  cosmetics(p) { const q = lib.Request.fromRawDetails({url: p.url, type: 'main_frame'});"
    "    return this.engine.getCosmeticsFilters({url: p.url, hostname: q.hostname,"
    "      domain: q.domain, classes: p.classes, ids: p.ids, hrefs: p.hrefs,"
    "      getBaseRules: true, getInjectionRules: false, getExtendedRules: false,"
    "      getRulesFromDOM: true, getRulesFromHostname: true}).styles; },"
    "  async save() { const z = await gzip(this.engine.serialize(), new CompressionStream('gzip'));"
    "    if (z.toBase64) return z.toBase64();"
    "    let s = ''; for (let i = 0; i < z.length; i += 32768)"
    "      s += String.fromCharCode.apply(null, z.subarray(i, i + 32768));"
    "    return btoa(s); },"
    "  async restore(text) { let z; if (Uint8Array.fromBase64) z = Uint8Array.fromBase64(text);"
    "    else { const s = atob(text); z = new Uint8Array(s.length);"
    "      for (let i = 0; i < s.length; ++i) z[i] = s.charCodeAt(i); }"
    "    const b = await gzip(z, new DecompressionStream('gzip'));"
    "    this.engine = lib.FiltersEngine.deserialize(b); return true; } };"
    "return true; })()";

// What the captured document holds that cosmetic rules are keyed on: its address and the ids,
// classes and link targets of its elements (bounded, for a document of a million elements).
constexpr const char* kDocumentKeys =
    "(() => { const ids = new Set(), classes = new Set(), hrefs = new Set();"
    "for (const e of document.querySelectorAll('[id],[class],a[href]')) {"
    "  if (ids.size + classes.size + hrefs.size > 20000) break;"
    "  if (e.id) ids.add(e.id);"
    "  for (const c of e.classList) classes.add(c);"
    "  if (e.localName === 'a' && e.getAttribute('href')) hrefs.add(e.getAttribute('href')); }"
    "return {url: location.href, ids: [...ids], classes: [...classes], hrefs: [...hrefs]}; })()";

Result<std::string> ReadText(const fs::path& path) {
  return ReadTextFile(path.string());
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The file a module path names: itself, with ".js", or its directory's index.js.
std::optional<fs::path> ModuleFile(const fs::path& p) {
  for (const fs::path& c : {p, fs::path(p.string() + ".js"), p / "index.js"}) {
    if (IsFile(c)) return c.lexically_normal();
  }
  return std::nullopt;
}

// The file `name`, required from `from`, stands for: relative to `from`'s directory, or a package
// of `root`'s node_modules (its package.json's main file).
Result<fs::path> Resolve(const fs::path& root, const fs::path& from, const std::string& name) {
  std::optional<fs::path> file;
  if (name.starts_with("./") || name.starts_with("../")) {
    file = ModuleFile(from.parent_path() / name);
  } else {
    const fs::path package = root / "node_modules" / name;
    std::string main = "index.js";
    if (auto manifest = ReadText(package / "package.json")) {
      const json m = json::parse(*manifest, nullptr, false);
      if (m.is_object() && m.contains("main") && m["main"].is_string()) main = m["main"];
    }
    file = ModuleFile(package / main);
  }
  if (!file) return Fail("the ad filter engine needs " + name + ", which is not installed");
  return *file;
}

// The engine's modules as one program: every file reachable from the entry by its require calls,
// each as a function of (exports, require, module) with the files its names stand for.
Result<std::string> EngineProgram(const std::string& dir) {
  static const std::regex kRequire(R"re(require\("([^"]+)"\))re");
  const fs::path root = fs::path(dir);
  const fs::path entry = (root / kEngineEntry).lexically_normal();
  if (!IsFile(entry)) {
    return Fail("the ad filter engine is not installed: cannot read " + entry.string());
  }
  std::map<std::string, std::string> ids;  // file -> its id in the program
  std::vector<fs::path> pending{entry};
  ids.emplace(entry.string(), "0");
  std::string table = "{";
  while (!pending.empty()) {
    const fs::path file = pending.back();
    pending.pop_back();
    auto source = ReadText(file);
    if (!source) return Fail("the ad filter engine is not installed: " + source.Reason());
    json deps = json::object();
    for (std::sregex_iterator it(source->begin(), source->end(), kRequire), end; it != end; ++it) {
      const std::string name = (*it)[1];
      auto target = Resolve(root, file, name);
      if (!target) return target.Failure();
      auto [at, added] = ids.emplace(target->string(), std::to_string(ids.size()));
      if (added) pending.push_back(*target);
      deps[name] = at->second;
    }
    if (table.size() > 1) table += ",";
    table += json(ids.at(file.string())).dump() + ": [function (exports, require, module) {\n" +
             *source + "\n}, " + deps.dump() + "]";
  }
  table += "}";
  std::string program = kProgram;
  program.replace(program.find("MODULES"), 7, table);
  program.replace(program.find("ENTRY"), 5, "'0'");
  return program;
}

// The lists' texts as the argument of the engine's `load`.
Result<std::string> ListsArgument(const std::vector<std::string>& lists) {
  if (lists.empty()) return Fail("no ad filter lists are configured");
  json texts = json::array();
  for (const auto& path : lists) {
    auto text = ReadText(path);
    if (!text) return Fail("cannot read the ad filter list " + path);
    texts.push_back(json::string_t(std::move(*text)));
  }
  return texts.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What is read once per process: the engine's program and the lists, and the engine the first
// browser parsed from them, saved (browsers after the first one restore it instead of parsing).
struct Sources {
  std::string program;
  std::string lists;
  std::mutex mu;
  std::shared_ptr<const std::string> saved;  // under `mu`; null until a browser has parsed
};

Result<std::shared_ptr<Sources>> SourcesOf(const std::string& dir,
                                           const std::vector<std::string>& lists) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::vector<std::string>>, std::shared_ptr<Sources>> read;
  std::lock_guard lock(mu);
  auto key = std::make_pair(dir, lists);
  if (auto it = read.find(key); it != read.end()) return it->second;
  auto lists_text = ListsArgument(lists);
  if (!lists_text) return lists_text.Failure();
  auto program = EngineProgram(dir);
  if (!program) return program.Failure();
  auto sources = std::make_shared<Sources>();
  sources->program = std::move(*program);
  sources->lists = std::move(*lists_text);
  read.emplace(std::move(key), sources);
  return sources;
}

// The value a Runtime.evaluate answered, or its failure.
Result<json> ValueOf(Result<json> r, const char* what) {
  if (!r) return r.Failure();
  if (auto d = r->find("exceptionDetails"); d != r->end()) {
    std::string text = d->value("text", std::string());
    if (auto e = d->find("exception"); e != d->end() && e->is_object()) {
      text = e->value("description", text);
    }
    return Fail(std::string(what) + ": " + text.substr(0, text.find('\n')));
  }
  return r->value("result", json::object()).value("value", json());
}

// One browser's engine, loaded or being loaded.
struct Loaded {
  std::weak_ptr<Connection> conn;
  std::timed_mutex loading;
  std::shared_ptr<AdFilter> filter;  // set once loaded, under `loading`
};

}  // namespace

Result<std::shared_ptr<AdFilter>> AdFilter::For(const core::Context& ctx, Page& page,
                                                const std::string& dir,
                                                const std::vector<std::string>& lists) {
  static std::mutex mu;
  static std::map<std::tuple<Connection*, std::string, std::vector<std::string>>,
                  std::shared_ptr<Loaded>>
      browsers;
  std::shared_ptr<Loaded> entry;
  {
    std::lock_guard lock(mu);
    // A browser that has ended leaves its entry behind; its connection's address may be reused.
    std::erase_if(browsers, [](const auto& kv) { return kv.second->conn.expired(); });
    auto& slot = browsers[{page.Conn().get(), dir, lists}];
    if (!slot) {
      slot = std::make_shared<Loaded>();
      slot->conn = page.Conn();
    }
    entry = slot;
  }
  while (!entry->loading.try_lock_for(kLoadingTry)) {
    if (ctx.Done()) return Fail(ContextReason(ctx));
  }
  std::unique_lock lock(entry->loading, std::adopt_lock);
  if (entry->filter) return entry->filter;
  auto sources = SourcesOf(dir, lists);
  if (!sources) return sources.Failure();
  const std::shared_ptr<Connection>& conn = page.Conn();
  auto context = conn->Call(ctx, "", "Target.createBrowserContext");
  if (!context) return Fail("unable to open the ad filter page: " + context.Reason());
  const std::string context_id = context->value("browserContextId", std::string());
  // An engine page that could not be made ready is closed with its context (within a limit of its
  // own: the job's context may be what ended), so that a later job starts afresh.
  bool ready = false;
  core::AtExit dispose([&] {
    if (ready) return;
    auto [c, cancel] = core::Context::WithTimeout(core::Context::Background(), kDisposeLimit);
    (void)conn->Call(c, "", "Target.disposeBrowserContext", {{"browserContextId", context_id}});
    cancel();
  });
  auto target = conn->Call(ctx, "", "Target.createTarget",
                           {{"url", "about:blank"}, {"browserContextId", context_id}});
  if (!target) return Fail("unable to open the ad filter page: " + target.Reason());
  auto attached =
      conn->Call(ctx, "", "Target.attachToTarget",
                 {{"targetId", target->value("targetId", std::string())}, {"flatten", true}});
  if (!attached) return Fail("unable to open the ad filter page: " + attached.Reason());
  auto filter = std::shared_ptr<AdFilter>(new AdFilter());
  filter->conn_ = conn;
  filter->session_ = attached->value("sessionId", std::string());
  auto program = ValueOf(conn->Call(ctx, filter->session_, "Runtime.evaluate",
                                    {{"expression", (*sources)->program}, {"returnByValue", true}}),
                         "the ad filter engine did not start");
  if (!program) return program.Failure();
  Sources& from = **sources;
  std::shared_ptr<const std::string> saved;
  {
    std::lock_guard saved_lock(from.mu);
    saved = from.saved;
  }
  if (saved) {
    // Base64 text: nothing in it needs quoting.
    auto restored = ValueOf(conn->Call(ctx, filter->session_, "Runtime.evaluate",
                                       {{"expression", "__glimpsorAds.restore('" + *saved + "')"},
                                        {"awaitPromise", true},
                                        {"returnByValue", true}}),
                            "the ad filter engine could not be restored");
    if (!restored) return restored.Failure();
  } else {
    auto parsed = ValueOf(conn->Call(ctx, filter->session_, "Runtime.evaluate",
                                     {{"expression", "__glimpsorAds.load(" + from.lists + ")"},
                                      {"returnByValue", true}}),
                          "the ad filter lists could not be loaded");
    if (!parsed) return parsed.Failure();
    auto engine = ValueOf(conn->Call(ctx, filter->session_, "Runtime.evaluate",
                                     {{"expression", "__glimpsorAds.save()"},
                                      {"awaitPromise", true},
                                      {"returnByValue", true}}),
                          "the ad filter engine could not be saved");
    // An engine that cannot be saved still serves this browser; the next one parses again.
    if (engine && engine->is_string()) {
      std::lock_guard saved_lock(from.mu);
      from.saved = std::make_shared<const std::string>(engine->get<std::string>());
    }
  }
  ready = true;
  entry->filter = filter;
  return filter;
}

Result<bool> AdFilter::Blocks(const core::Context& ctx, const std::string& url,
                              const std::string& source_url, const std::string& type) const {
  auto conn = conn_.lock();
  if (!conn) return Fail("the browser has ended");
  // The engine knows the browser's resource types by their lower-case names, and frames as such.
  std::string kind = type;
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (kind == "document") kind = "sub_frame";
  const json request = {{"url", url}, {"sourceUrl", source_url}, {"type", kind}};
  auto v = ValueOf(conn->Call(ctx, session_, "Runtime.evaluate",
                              {{"expression", "__glimpsorAds.match(" + request.dump() + ")"},
                               {"returnByValue", true}}),
                   "the ad filter failed");
  if (!v) return v.Failure();
  return v->is_boolean() && v->get<bool>();
}

Status AdFilter::HideAds(const core::Context& ctx, Page& page) const {
  auto conn = conn_.lock();
  if (!conn) return Fail("the browser has ended");
  auto keys = ValueOf(page.conn_->Call(ctx, page.session_id_, "Runtime.evaluate",
                                       {{"expression", kDocumentKeys}, {"returnByValue", true}}),
                      "unable to read the document");
  if (!keys) return keys.Failure();
  if (!keys->is_object()) return Fail("unable to read the document");
  auto style = ValueOf(conn->Call(ctx, session_, "Runtime.evaluate",
                                  {{"expression", "__glimpsorAds.cosmetics(" + keys->dump() + ")"},
                                   {"returnByValue", true}}),
                       "the ad filter failed");
  if (!style) return style.Failure();
  if (!style->is_string() || style->get_ref<const std::string&>().empty()) return Status();
  return page.AddStyle(ctx, style->get<std::string>(), {}, {});
}

}  // namespace glimpsor::browser
