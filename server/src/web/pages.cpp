/*
 * Builds three HTML pages as strings, joining fixed pieces with values read from the server state.
 * The join page is the same whatever invite brought the visitor, because the invite sits in the
 * URL fragment and only the browser's script reads it. The verification and recovery pages take
 * the token from the query string and write it into a script, which then posts it to the matching
 * API endpoint. Building a page looks no token up and changes nothing on the server. Scripts come
 * after the elements they look up, and the ids in the markup must match those in the scripts.
 */
#include "web/pages.h"

#include <string_view>

#include "crypto.h"
#include "net/request.h"
#include "net/response.h"
#include "state/server_state.h"

namespace harbek::server::http {
namespace {

// Leaves the head element open: each page adds its own title and style and then closes it.
constexpr std::string_view kHead =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\">\n";

// The theme script runs in the head, before the body is drawn, so a stored light theme shows from
// the first paint. Reading localStorage can throw where storage is blocked; the catch then leaves
// the dark colours of the plain :root rule.
constexpr std::string_view kJoinStyle = R"css(<script>
try { if (localStorage.getItem("harbek-theme") === "light") { document.documentElement.setAttribute("data-theme", "light"); } } catch (e) {}
</script>
<style>
:root { --bg: #0b0d10; --panel: #14181f; --line: #252b36; --text: #e6e8ee; --muted: #9aa3b2; --accent: #4c8bf5; --accent-text: #0b0e14; }
:root[data-theme="light"] { --bg: #f6f7f9; --panel: #ffffff; --line: #dde1e8; --text: #14181f; --muted: #5b6474; --accent: #2b5cd6; --accent-text: #ffffff; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--text); font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
.band { display: flex; align-items: center; gap: 0.5rem; padding: 0.75rem 1.25rem; border-bottom: 1px solid var(--line); }
.band svg { width: 20px; height: 20px; }
.wordmark { font-weight: 600; letter-spacing: 0.02em; }
.badge { font-size: 0.7rem; padding: 0.05rem 0.4rem; border: 1px solid var(--line); border-radius: 999px; color: var(--muted); }
.side { margin-left: auto; text-align: right; line-height: 1.2; }
.side small { display: block; color: var(--muted); }
main { max-width: 44rem; margin: 0 auto; padding: 2rem 1.25rem; }
h1 { font-size: 1.5rem; margin: 0 0 0.75rem; }
.lead { color: var(--muted); }
.actions { display: flex; flex-wrap: wrap; gap: 0.75rem; margin: 1.5rem 0 1rem; }
.button { display: inline-block; padding: 0.6rem 1rem; border-radius: 8px; background: var(--accent); color: var(--accent-text); text-decoration: none; font-weight: 600; }
.button.quiet { background: transparent; color: var(--text); border: 1px solid var(--line); }
.status { color: var(--muted); }
.panel { background: var(--panel); border: 1px solid var(--line); border-radius: 12px; padding: 1rem 1.25rem; margin-top: 1.5rem; }
.panel h2 { font-size: 1.05rem; margin: 0 0 0.25rem; }
dl { margin: 1rem 0 0; }
dt { font-weight: 600; margin-top: 0.75rem; }
dd { margin: 0.15rem 0 0; }
code { font-family: ui-monospace, "SFMono-Regular", Menlo, Consolas, monospace; word-break: break-all; }
.hint { display: block; color: var(--muted); font-size: 0.85rem; }
footer { max-width: 44rem; margin: 0 auto; padding: 0 1.25rem 2rem; color: var(--muted); font-size: 0.85rem; }
</style>
)css";

// Inline SVG, so the page needs no image request; it is hidden from screen readers because the
// wordmark beside it already gives the name.
constexpr std::string_view kGlyph =
    "<svg viewBox=\"0 0 32 32\" aria-hidden=\"true\"><rect x=\"1\" y=\"1\" width=\"30\" height=\"30\" rx=\"8\" "
    "fill=\"#2b5cd6\"/><rect x=\"8\" y=\"7\" width=\"4\" height=\"18\" rx=\"1\" fill=\"#e8ecf4\"/><rect x=\"20\" "
    "y=\"7\" width=\"4\" height=\"18\" rx=\"1\" fill=\"#e8ecf4\"/><rect x=\"12\" y=\"14\" width=\"8\" height=\"4\" "
    "fill=\"#e8ecf4\"/></svg>";

// A '+' in the fragment marks an invite token: "abc+def" counts as 7 characters with a token,
// "abcdef" as 6 without. Both buttons get the fragment appended after '#', which browsers do not
// send in a request. The host is percent-encoded since it may hold a port, so "example:8443"
// becomes "example%3A8443". With no fragment the script returns early and the links keep the plain
// targets from the markup.
constexpr std::string_view kJoinScript = R"js(<script>
(function () {
  var fragment = location.hash.slice(1);
  var status = document.getElementById("payload");
  if (!fragment) {
    status.textContent = "No invite payload in the link fragment. Use the address and the password the host gave you.";
    return;
  }
  document.getElementById("open-browser").href = "/#" + fragment;
  document.getElementById("open-app").href = "harbek://join?h=" + encodeURIComponent(location.host) + "#" + fragment;
  var token = fragment.indexOf("+") >= 0;
  if (token) {
    document.getElementById("password-value").textContent = "not needed for this link";
    document.getElementById("password-hint").textContent = "This link carries its own invite token, which is the secret.";
  }
  status.textContent = "Invite payload present, " + Array.from(fragment).length +
    (token ? " characters, with an invite token: no join password is needed." : " characters. It stays in this browser.");
})();
</script>
)js";

// The style both mail-link pages share; the recovery page adds its buttons.
constexpr std::string_view kLinkStyle = R"css(<style>
body { margin: 0; background: #10131a; color: #e6e8ee; font: 15px/1.55 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
main { max-width: 44rem; margin: 0 auto; padding: 2rem 1.25rem; }
h1 { font-size: 1.4rem; }
#state { background: #1b2029; border-radius: 10px; padding: 0.9rem 1rem; }
.actions { display: flex; flex-wrap: wrap; gap: 0.75rem; margin: 1rem 0; }
.button { display: inline-block; padding: 0.6rem 1rem; border-radius: 8px; background: #4c8bf5; color: #0b0e14; text-decoration: none; font-weight: 600; }
footer { color: #9aa3b2; font-size: 0.85rem; margin-top: 2rem; }
</style>
)css";

// Continues the function that token_script opened; the closing lines here end it. The endpoint
// sends its refusals with status 200 too, so the script goes by answer.ok and not by the HTTP
// status. The token is claimed by this POST, not by loading the page, so a mail scanner that
// merely fetches the link does not use it up. Results are set through textContent, which keeps the
// server's detail from being read as markup.
constexpr std::string_view kVerifyScript = R"js(
  if (!token) {
    return;
  }
  var state = document.getElementById("state");
  fetch("/api/email/verify", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ token: token }) })
    .then(function (response) { return response.json(); })
    .then(function (answer) {
      if (answer.ok === true) {
        state.textContent = "Verified. This address is now proven for your account.";
      } else {
        state.textContent = "Not verified: " + (answer.detail || "the server refused this link") + (answer.error ? " (" + answer.error + ")" : "");
      }
    })
    .catch(function (error) { state.textContent = "Could not reach the server: " + error; });
})();
</script>
)js";

// Also continues token_script's function. It only asks whether a backup exists, through the
// endpoint that reads the token without claiming it, so the same link can still be redeemed
// afterwards. Each message starts with a space because it lands in a span right behind the
// sentence the server chose.
constexpr std::string_view kRecoverScript = R"js(
  if (!token) {
    return;
  }
  var backup = document.getElementById("backup");
  fetch("/api/recovery/backup", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ token: token }) })
    .then(function (response) { return response.json(); })
    .then(function (answer) {
      if (answer.ok === true) {
        backup.textContent = " An identity backup is stored for this account, so once you recover you can decrypt it with your passphrase and read your history again.";
      } else if (answer.error === "no_identity_backup") {
        backup.textContent = " No identity backup is stored for this account, so history will not come back.";
      } else {
        backup.textContent = " " + (answer.detail || "This link could not be checked.");
      }
    })
    .catch(function () { backup.textContent = " The backup could not be checked from here."; });
})();
</script>
)js";

// A JSON string literal that can also stand inside a script element: '<', '>' and '&' are written as escapes, so a
// token holding "</script>" cannot end the script early. The value is unchanged.
std::string script_string(std::string_view text) {
  const std::string json = json_string(text);
  std::string out;
  // A lower bound only, as each escaped character grows from one byte to six.
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // Bytes of multi-byte UTF-8 characters pass through here untouched, since none of them
        // equals an ASCII character.
        out.push_back(c);
    }
  }
  return out;
}

// Returns an unfinished script: the element and the function are both left open, and kVerifyScript
// or kRecoverScript must follow directly to close them. A missing parameter still yields a string
// literal, so the script stays valid JavaScript.
std::string token_script(const Request& request) {
  return "<script>\n(function () {\n  var token = " + script_string(request.query_param("token").value_or("")) + ";";
}

// "?token=" with nothing behind it counts as no token, in line with the test at the top of both
// scripts, so the text on the page and the script agree.
bool has_token(const Request& request) {
  const auto token = request.query_param("token");
  return token && !token->empty();
}

// The password term's value and hint are the ones the script rewrites for a link with a token.
enum class Rewritten : bool { no, yes };

// Makes one dt and dd pair. The three texts go in unescaped, so a caller must pass only what can
// stand in HTML as it is; a configured name would need html_escape first.
std::string term(std::string_view name, std::string_view value, std::string_view hint,
                 Rewritten rewritten = Rewritten::no) {
  // Ids must be unique in a document, so only one term of a page may ask for them.
  const bool ids = rewritten == Rewritten::yes;
  // The code tag is left open here so that the id can be added before its closing bracket; the
  // span below works the same way.
  std::string out = "<dt>" + std::string(name) + "</dt>\n<dd><code";
  if (ids) {
    out += " id=\"password-value\"";
  }
  out += ">" + std::string(value) + "</code><span class=\"hint\"";
  if (ids) {
    out += " id=\"password-hint\"";
  }
  out += ">" + std::string(hint) + "</span></dd>\n";
  return out;
}

}  // namespace

std::string join_page(const ServerState& state) {
  // Escaped once for both uses, the title and the header; a '<' in the configured name would
  // otherwise start a tag.
  const std::string name = html_escape(state.config().name);
  // Without TLS there is no fingerprint to read, so the row shows a sentence in its place.
  const std::string certificate =
      state.tls() ? state.tls()->cert_fingerprint : std::string("TLS is off on this server (local testing only)");
  std::string out(kHead);
  out += "<meta name=\"theme-color\" content=\"#0B0D10\">\n<title>" + name + " - Harbek</title>\n";
  out += kJoinStyle;
  out += "</head>\n<body>\n<header class=\"band\">";
  out += kGlyph;
  out += "<span class=\"wordmark\">Harbek</span><span class=\"badge\">Alpha</span>";
  out += "<div class=\"side\"><small>Invite</small>" + name + "</div></header>\n<main>\n";
  out += "<h1>You have been invited to a Harbek server</h1>\n";
  out +=
      "<p class=\"lead\">A link that carries an invite token needs no password: that link is the secret, it expires, "
      "and it can be revoked. A server with a join password asks for the one the host gave you.</p>\n";
  // These targets work without the script, which replaces both once it finds a fragment.
  out +=
      "<div class=\"actions\"><a class=\"button\" id=\"open-browser\" href=\"/\">Open in this browser</a><a "
      "class=\"button quiet\" id=\"open-app\" href=\"harbek://join\">Open in the desktop app</a></div>\n";
  out += "<p class=\"status\" id=\"payload\">Reading the invite payload from the link fragment...</p>\n";
  out += "<section class=\"panel\">\n<h2>Compare these before you connect</h2>\n";
  out +=
      "<span class=\"hint\">The host can tell you these out of band. If any of them differs from what they sent, stop "
      "and ask.</span>\n<dl>\n";
  // The values below arrive over the connection they are meant to confirm, so they tell the
  // visitor something only when compared with what the host sent by another route.
  out += term("Server identity", core::crypto::format_fingerprint(state.identity().fingerprint),
              "The first 16 bytes of BLAKE2b-256 over the server's Ed25519 key, which is the form the app shows and "
              "the host reads out.");
  out += term("Certificate", certificate,
              "The first 16 bytes of the SHA-256 of the certificate. Transport only: it protects the connection, not "
              "the content.");
  out += term("Server id", core::crypto::to_hex(state.identity().server_id),
              "Identifies this server in the app. Nothing to compare here.");
  out += term("Join password", state.config().join.enabled ? "required" : "not required",
              "This server has a join password set. A link that carries an invite token does not need it.",
              Rewritten::yes);
  out += "</dl>\n</section>\n</main>\n";
  out +=
      "<footer>This page asks for nothing else: no fonts, scripts or images from anywhere, and no analytics. The "
      "fragment after # is never sent to the server, so the app reads it locally when you click through.</footer>\n";
  // The script looks its elements up as soon as it runs, so it has to stand after them; in the
  // head each look-up would give null.
  out += kJoinScript;
  out += "</body>\n</html>\n";
  return out;
}

std::string verify_page(const ServerState& state, const Request& request) {
  const std::string name = html_escape(state.config().name);
  // The later tests override this default, and email being off wins over a token being present. A
  // token is not checked here, so any non-empty one gives the "Checking" text until the script has
  // its answer.
  std::string_view text = "This link has no token in it. Open the link from the mail message, in full.";
  if (!state.config().email.enabled) {
    text = "Email features are off on this server, so this link cannot be verified here.";
  } else if (has_token(request)) {
    text = "Checking this link...";
  }
  std::string out(kHead);
  out += "<title>Verify your email - " + name + "</title>\n";
  out += kLinkStyle;
  out += "</head>\n<body>\n<main>\n<h1>" + name + "</h1>\n";
  out += "<p id=\"state\">" + std::string(text) + "</p>\n";
  out +=
      "<p>Verifying links this address to your account so this server can prove it is yours, and it is what makes "
      "recovery possible on a server that has it turned on. It does not change what this server can read: your message "
      "history and channel keys stay sealed to your device key unless you stored an identity backup.</p>\n";
  out += "<p>Badges are issued by this server, on this server, and are not portable.</p>\n";
  out += "<footer>Nothing on this page is loaded from the internet.</footer>\n</main>\n";
  // These two pieces form one script element; text put between them would land inside the
  // function.
  out += token_script(request);
  out += kVerifyScript;
  out += "</body>\n</html>\n";
  return out;
}

std::string recover_page(const ServerState& state, const Request& request) {
  const std::string name = html_escape(state.config().name);
  // Recovery needs more than email being enabled, so this asks for the same two conditions that
  // recovery_request tests before it sends a link.
  const EmailAvailability email = state.email_availability();
  std::string_view text = "This link has no token in it. Open the link from the mail message, in full.";
  if (!email.usable || !email.recovery) {
    text =
        "Recovery is not available on this server. If email is enabled in verify-only mode, the server keeps only a "
        "hash of your address and cannot mail you a link at all.";
  } else if (has_token(request)) {
    text = "Checking whether an identity backup is stored for this account...";
  }
  std::string out(kHead);
  out += "<title>Recover your account - " + name + "</title>\n";
  out += kLinkStyle;
  out += "</head>\n<body>\n<main>\n<h1>Recover your account on " + name + "</h1>\n";
  // The backup span is separate so that the script can add its finding without replacing the
  // sentence before it.
  out += "<p id=\"state\">" + std::string(text) + "<span id=\"backup\"></span></p>\n";
  out +=
      "<p><strong>Before you act:</strong> recovery restores who you are, not what you said. Your message history and "
      "channel keys are sealed to your old device key, and this server holds no copy it can open. History comes back "
      "only if you stored an identity backup; without one it stays unreadable, and no amount of recovery changes "
      "that.</p>\n";
  out +=
      "<p>Recovery gives this account a new device key. Your user id, display name, role and badges stay. The old "
      "device key stops being this account, so the device that used it signs in as a new user if it comes back.</p>\n";
  out +=
      "<p>This page does not hold your passphrase and does not generate your keys. The desktop or web app does that, "
      "on your device, and it posts the proof from there. Open the app to finish:</p>\n";
  out +=
      "<div class=\"actions\"><a class=\"button\" href=\"harbek://recover\">Open in the desktop app</a><a "
      "class=\"button\" href=\"/\">Open in this browser</a></div>\n";
  out +=
      "<p>If you stored an identity backup, the app fetches it with this link, asks for your passphrase and decrypts "
      "it locally. This server never sees the passphrase and cannot read the backup.</p>\n";
  out +=
      "<footer>Nothing on this page is loaded from the internet. The token after <code>?token=</code> is only ever "
      "sent to this server.</footer>\n</main>\n";
  // As on the verification page, the opening and closing halves of the script must stay adjacent.
  out += token_script(request);
  out += kRecoverScript;
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace harbek::server::http
