// GET /ui: one self-contained page (no external assets) to try the image endpoint: a form with
// the page address, an access token and a field for each option of the parameter table, and, beside
// it, the image the endpoint answered (with its size) or the error document.
#include <string>

#include "src/server/endpoints.hpp"
#include "src/server/options.hpp"

namespace glimpsor::server {
namespace {

// `text` safe inside an HTML element or a quoted attribute.
std::string Html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Number(const core::OrderedJson& schema, std::string_view key) {
  return schema.contains(key) ? schema[std::string(key)].dump() : "";
}

// The form control of one parameter, from its schema.
std::string Control(const Parameter& p) {
  const core::OrderedJson& s = p.schema;
  const std::string name = Html(p.name);
  const std::string type = s.value("type", "");
  if (type == "boolean") return "<input type=\"checkbox\" name=\"" + name + "\" value=\"true\">";
  if (s.contains("enum")) {
    std::string out = "<select name=\"" + name + "\"><option value=\"\"></option>";
    for (const auto& v : s["enum"])
      out += "<option>" + Html(v.get<std::string>()) + "</option>";
    return out + "</select>";
  }
  if (type == "integer" || type == "number") {
    return "<input type=\"number\" name=\"" + name + "\" min=\"" + Number(s, "minimum") +
           "\" max=\"" + Number(s, "maximum") + "\" placeholder=\"" + Number(s, "minimum") + "–" +
           Number(s, "maximum") + "\" step=\"" + (type == "integer" ? "1" : "any") + "\">";
  }
  return "<input type=\"text\" name=\"" + name + "\" maxlength=\"" + Number(s, "maxLength") + "\">";
}

std::string Row(std::string_view label, std::string_view description, const std::string& control) {
  return "<label title=\"" + Html(description) + "\"><span>" + Html(label) + "</span>" + control +
         "</label>\n";
}

constexpr std::string_view kHead = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>glimpsor</title>
<style>
body{font:14px/1.4 system-ui,sans-serif;margin:0;display:flex;gap:24px;padding:16px;color:#222}
form{flex:0 0 300px;display:flex;flex-direction:column;gap:6px}
label{display:flex;justify-content:space-between;align-items:center;gap:8px}
label span{font-family:monospace}
input,select{box-sizing:border-box}
input[type=text],input[type=url],input[type=password],input[type=number],select{width:170px}
button{margin-top:8px;padding:6px}
#out{flex:1;min-width:0}
#shot{max-width:100%;border:1px solid #ccc}
#error{background:#fee;padding:8px;white-space:pre-wrap}
</style></head>
<body>
<form id="form">
<h1>glimpsor</h1>
)";

constexpr std::string_view kTail = R"(<button type="submit">Capture</button>
</form>
<div id="out">
<p id="status">Fill in a page address and capture it.</p>
<img id="shot" alt="the captured page" hidden>
<a id="document" download="capture.pdf" hidden>Save the PDF</a>
<pre id="error" hidden></pre>
</div>
<script>
(() => {
  const form = document.getElementById('form');
  const shot = document.getElementById('shot');
  const error = document.getElementById('error');
  const status = document.getElementById('status');
  const doc = document.getElementById('document');
  let shown = null;
  const fail = (text) => {
    error.textContent = text;
    error.hidden = false;
    shot.hidden = true;
    doc.hidden = true;
    status.textContent = 'The capture failed.';
  };
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const query = new URLSearchParams();
    for (const el of form.elements) {
      if (!el.name || el.name === 'token') continue;
      if (el.type === 'checkbox') { if (el.checked) query.append(el.name, 'true'); }
      else if (el.value !== '') query.append(el.name, el.value);
    }
    const headers = {};
    if (form.elements.token.value) headers.Authorization = 'Bearer ' + form.elements.token.value;
    status.textContent = 'Capturing…';
    const started = performance.now();
    try {
      const res = await fetch('/?' + query.toString(), {headers, cache: 'no-store'});
      const type = res.headers.get('Content-Type') || '';
      const pdf = type === 'application/pdf';
      if (!res.ok || !(type.startsWith('image/') || pdf)) {
        const text = await res.text();
        let pretty = text;
        try { pretty = JSON.stringify(JSON.parse(text), null, 2); } catch (e) {}
        fail(res.status + ' ' + res.statusText + '\n' + pretty);
        return;
      }
      const blob = await res.blob();
      const ms = Math.round(performance.now() - started);
      if (shown) URL.revokeObjectURL(shown);
      shown = URL.createObjectURL(blob);
      error.hidden = true;
      if (pdf) {
        // A document is offered to be saved: the page shows pictures only.
        shot.hidden = true;
        doc.href = shown;
        doc.hidden = false;
        status.textContent = 'A PDF, ' + blob.size + ' bytes, ' + ms + ' ms';
        return;
      }
      doc.hidden = true;
      shot.onload = () => {
        status.textContent = shot.naturalWidth + ' × ' + shot.naturalHeight + ' px, ' + type +
            ', ' + blob.size + ' bytes, ' + ms + ' ms';
      };
      shot.src = shown;
      shot.hidden = false;
      error.hidden = true;
    } catch (e) {
      fail(String(e));
    }
  });
})();
</script>
</body></html>
)";

std::string Page() {
  std::string page(kHead);
  page += Row("url", "The page to capture: an http or https address.",
              "<input type=\"url\" name=\"url\" required placeholder=\"https://…\">");
  page += Row("token", "An access token, when the service requires one (sent as a header).",
              "<input type=\"password\" name=\"token\" autocomplete=\"off\">");
  for (const Parameter& p : CaptureParameters()) {
    if (p.in_query) page += Row(p.name, p.description, Control(p));
  }
  page += kTail;
  return page;
}

}  // namespace

asio::awaitable<void> GetPlayground(Service&, ResponseWriter& w, Request) {
  static const std::string kPage = Page();
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Only its own inline script and style run, it talks only to this service, and it is framed by
  // nobody.
  w.Header().Set("Content-Security-Policy",
                 "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                 "img-src blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                 "frame-ancestors 'none'");
  w.WriteHeader(200);
  w.Write(kPage);
  co_return;
}

}  // namespace glimpsor::server
