// GET /ui: one self-contained page (no external assets) to try the image endpoint: a form with
// the page address, an access token and a field for each option of the parameter table, the
// members only a JSON body carries (a document, headers and cookies as name/value rows, a login),
// and, beside it, the request as a curl command (its secrets masked; the copy button copies them
// too), the image the endpoint answered (with its size) or the error document. The form asks with
// GET and a query, or, once a JSON-only member is filled in, with a JSON POST.
#include <string>

#include "src/server/endpoints.hpp"
#include "src/server/options.hpp"

namespace glimpsor::server {
namespace {

// `text` safe inside an HTML element or a quoted attribute.
std::string Html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersand of an entity just written is not escaped again.
  // Bytes of multi-byte UTF-8 characters pass through unchanged. An apostrophe does too, so
  // attributes filled with this text must be delimited by double quotes, as they are throughout
  // this page.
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
  // A missing key gives an empty text. The attribute it lands in, such as min or maxlength, is
  // then empty, which the browser takes as no limit.
  return schema.contains(key) ? schema[std::string(key)].dump() : "";
}

// The form control of one parameter, from its schema.
std::string Control(const Parameter& p) {
  const core::OrderedJson& s = p.schema;
  const std::string name = Html(p.name);
  // The tests below run from the most specific control to the plainest: a schema without a type
  // can still become a list through its enum, and whatever matches nothing ends as a text field.
  const std::string type = s.value("type", "");
  // The script sends a checkbox as true when it is ticked and leaves it out otherwise, so an
  // unticked box means the parameter is absent, not false.
  if (type == "boolean") return "<input type=\"checkbox\" name=\"" + name + "\" value=\"true\">";
  if (s.contains("enum")) {
    // The empty first option is what the list starts on. The script skips empty values, so an
    // untouched list adds nothing to the request.
    std::string out = "<select name=\"" + name + "\"><option value=\"\"></option>";
    // Each enum value is read as a string, so a schema whose enum holds numbers does not fit here,
    // even if its type is integer.
    for (const auto& v : s["enum"])
      out += "<option>" + Html(v.get<std::string>()) + "</option>";
    return out + "</select>";
  }
  if (type == "integer" || type == "number") {
    // An integer with minimum 1 and maximum 100 shows 1–100 as its placeholder and steps by 1, so
    // the browser refuses 2.5; for type number the step is "any" and 2.5 is accepted.
    return "<input type=\"number\" name=\"" + name + "\" min=\"" + Number(s, "minimum") +
           "\" max=\"" + Number(s, "maximum") + "\" placeholder=\"" + Number(s, "minimum") + "–" +
           Number(s, "maximum") + "\" step=\"" + (type == "integer" ? "1" : "any") + "\">";
  }
  return "<input type=\"text\" name=\"" + name + "\" maxlength=\"" + Number(s, "maxLength") + "\">";
}

std::string Row(std::string_view label, std::string_view description, const std::string& control) {
  // The label and description are escaped here, but the control is inserted as it stands and must
  // already be finished markup. The label element encloses the control, which ties the two
  // together without an id, and the description appears as a tooltip.
  return "<label title=\"" + Html(description) + "\"><span>" + Html(label) + "</span>" + control +
         "</label>\n";
}

// The row of `name` in the parameter table (or among the members beside it).
const Parameter& Member(std::string_view name) {
  // The capture table is searched first, so a name present in both tables resolves to its row
  // there. The caller gets a reference to the table's own row, not a copy.
  for (const auto* table : {&CaptureParameters(), &TargetMembers()}) {
    for (const Parameter& p : *table) {
      if (p.name == name) return p;
    }
  }
  // An unknown name yields this empty row instead of an error, so a misspelt name shows up merely
  // as a blank tooltip. It is static because a reference to it is returned.
  static const Parameter kNone{};
  return kNone;
}

// A member the query cannot carry: its controls are marked data-json, and filling any of them
// sends the request as a JSON body.
std::string JsonInput(std::string_view name, std::string_view type) {
  // The script's jsonOnly reads these inputs by name, so a name changed here has to change there
  // too. The type is written unescaped and is meant for literals from this file.
  return "<input type=\"" + std::string(type) + "\" name=\"" + Html(name) +
         "\" data-json autocomplete=\"off\">";
}

// Name/value rows (headers, cookies) with a button that adds one more.
std::string Pairs(std::string_view name) {
  const std::string n = Html(name);
  // The script depends on this layout. It finds the rows through the fieldset's id and the pair
  // class, and takes the first input as the name and the second as the value. The button has to
  // stay a direct child of the fieldset, because a click clones the first row, empties it and
  // inserts it before the button. Its type keeps that click from submitting the form.
  return "<fieldset id=\"" + n + "\" title=\"" + Html(Member(name).description) + "\"><legend>" +
         n + "</legend><div class=\"pair\"><input data-json placeholder=\"name\">" +
         "<input data-json placeholder=\"value\" autocomplete=\"off\"></div>" +
         "<button type=\"button\" class=\"more\" data-for=\"" + n + "\">+ " + n +
         "</button></fieldset>\n";
}

// The members of the JSON body alone: the document, the target's headers, cookies and login.
std::string JsonMembers() {
  std::string out = "<h2>JSON body only</h2>\n";
  // Written out by hand because JsonInput makes single-line inputs; the data-json mark and the
  // name serve the script in the same way.
  out += Row("html", Member("html").description,
             "<textarea name=\"html\" data-json rows=\"4\" placeholder=\"&lt;html&gt;…\">"
             "</textarea>");
  out += Row("base_url", Member("base_url").description, JsonInput("base_url", "url"));
  // Headers become an object in the JSON body, so of two rows with the same name the last one
  // wins. Cookies become a list, which keeps both. Rows without a name are ignored.
  out += Pairs("headers");
  out += Pairs("cookies");
  // The login is one member in the table, so both fields share its description. The script joins
  // them into a single authenticate object as soon as either is filled in, with the other left
  // empty.
  const std::string_view login = Member("authenticate").description;
  out += Row("username", login, JsonInput("auth_username", "text"));
  out += Row("password", login, JsonInput("auth_password", "password"));
  return out;
}

// Ends inside the open form, so that Page can append the rows before kTail closes it. In both raw
// strings a closing parenthesis followed by a double quote would end the literal early; the script
// avoids that by quoting with apostrophes.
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
textarea{width:170px;font-family:monospace}
fieldset{border:1px solid #ccc;padding:4px;display:flex;flex-direction:column;gap:4px}
fieldset legend{font-family:monospace}
.pair{display:flex;gap:4px}.pair input{width:50%;min-width:0}
h2{font-size:14px;margin:8px 0 0}
button{margin-top:8px;padding:6px}
#curlrow{display:flex;gap:8px;align-items:flex-start}
#curl{flex:1;background:#f4f4f4;padding:6px;white-space:pre-wrap;word-break:break-all;margin:0}
#out{flex:1;min-width:0}
#shot{max-width:100%;border:1px solid #ccc}
#error{background:#fee;padding:8px;white-space:pre-wrap}
</style></head>
<body>
<form id="form">
<h1>glimpsor</h1>
)";

// On submit, the script fills a query and a JSON object side by side, then sends the object by
// POST if it holds a JSON-only member and the query by GET if not. A number field holding 800 is
// the text 800 in the query and a number in the object. The curl command is built twice, masked
// for display and complete for the copy button; masking works on a deep copy, so the body being
// sent keeps its values. The previous blob URL is released once the next answer has arrived.
constexpr std::string_view kTail = R"(<button type="submit">Capture</button>
</form>
<div id="out">
<p id="status">Fill in a page address and capture it.</p>
<div id="curlrow" hidden><pre id="curl"></pre><button type="button" id="copy">Copy as curl</button></div>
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
  const curlRow = document.getElementById('curlrow');
  const curlText = document.getElementById('curl');
  let curlCommand = '';
  for (const more of form.querySelectorAll('button.more')) {
    more.addEventListener('click', () => {
      const pair = more.parentElement.querySelector('.pair').cloneNode(true);
      for (const input of pair.querySelectorAll('input')) input.value = '';
      more.before(pair);
    });
  }
  document.getElementById('copy').addEventListener('click', () => {
    if (navigator.clipboard) navigator.clipboard.writeText(curlCommand).catch(() => {});
  });
  // The name/value rows of a fieldset that have a name.
  const pairs = (id) => [...document.querySelectorAll('#' + id + ' .pair')]
      .map((row) => [...row.querySelectorAll('input')].map((input) => input.value))
      .filter(([name]) => name !== '');
  // The members only a JSON body carries; empty when none is filled in.
  const jsonOnly = () => {
    const body = {};
    const el = form.elements;
    if (el.html.value) body.html = el.html.value;
    if (el.base_url.value) body.base_url = el.base_url.value;
    const headers = pairs('headers');
    if (headers.length) body.headers = Object.fromEntries(headers);
    const cookies = pairs('cookies');
    if (cookies.length) body.cookies = cookies.map(([name, value]) => ({name, value}));
    if (el.auth_username.value || el.auth_password.value) {
      body.authenticate = {username: el.auth_username.value, password: el.auth_password.value};
    }
    return body;
  };
  const quote = (text) => "'" + text.replace(/'/g, "'\\''") + "'";
  // The request as a curl command; `masked` replaces the secrets by "…".
  const curl = (address, body, token, masked) => {
    let cmd = 'curl';
    if (token) cmd += ' -H ' + quote('Authorization: Bearer ' + (masked ? '…' : token));
    if (body) {
      let shown = body;
      if (masked) {
        shown = JSON.parse(JSON.stringify(body));
        if (shown.html) shown.html = '…';
        for (const name in shown.headers || {}) shown.headers[name] = '…';
        for (const cookie of shown.cookies || []) cookie.value = '…';
        if (shown.authenticate) shown.authenticate.password = '…';
      }
      cmd += ' -H ' + quote('Content-Type: application/json') + ' --data-binary ' +
          quote(JSON.stringify(shown));
    }
    return cmd + ' -o capture ' + quote(address);
  };
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const query = new URLSearchParams();
    const members = jsonOnly();
    for (const el of form.elements) {
      if (!el.name || el.name === 'token' || 'json' in el.dataset) continue;
      if (el.type === 'checkbox') {
        if (!el.checked) continue;
        query.append(el.name, 'true');
        members[el.name] = true;
      } else if (el.value !== '') {
        query.append(el.name, el.value);
        members[el.name] = el.type === 'number' ? Number(el.value) : el.value;
      }
    }
    const asJson = ['html', 'base_url', 'headers', 'cookies', 'authenticate']
        .some((name) => name in members);
    const headers = {};
    const token = form.elements.token.value;
    if (token) headers.Authorization = 'Bearer ' + token;
    const address = location.origin + '/' + (asJson ? '' : '?' + query.toString());
    const init = {headers, cache: 'no-store'};
    if (asJson) {
      init.method = 'POST';
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(members);
    }
    curlCommand = curl(address, asJson ? members : null, token, false);
    curlText.textContent = curl(address, asJson ? members : null, token, true);
    curlRow.hidden = false;
    status.textContent = 'Capturing…';
    const started = performance.now();
    try {
      const res = await fetch(address, init);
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
  // This field has no data-json mark, so it travels in the query as well as in a JSON body. It is
  // not marked required, which lets a form with just a document filled in be submitted.
  page += Row("url", Member("url").description,
              "<input type=\"url\" name=\"url\" placeholder=\"https://…\">");
  // The script picks this field out by the name token: it is kept out of the query and the body
  // and becomes the Authorization header.
  page += Row("token", "An access token, when the service requires one (sent as a header).",
              "<input type=\"password\" name=\"token\" autocomplete=\"off\">");
  // A parameter added to the table with in_query set appears on the page without further work,
  // since the script collects controls by their names and types.
  for (const Parameter& p : CaptureParameters()) {
    if (p.in_query) page += Row(p.name, p.description, Control(p));
  }
  // These rows have to come before kTail, which opens with the submit button and the end of the
  // form. The script stands last, so the elements it looks up exist when it runs.
  page += JsonMembers();
  page += kTail;
  return page;
}

}  // namespace

// The policy set below goes hand in hand with the script. The blob: source admits the object URLs
// it makes for captured images, and connect-src covers its fetch. Forbidding form actions does no
// harm, as the submit handler cancels the browser's own submission. An asset loaded from another
// address would be blocked until the policy names it.
asio::awaitable<void> GetPlayground(Service&, ResponseWriter& w, Request) {
  // Built on the first request and kept for the life of the process; the language makes concurrent
  // first calls wait for that one construction. The page therefore must not contain anything that
  // depends on the request.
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
