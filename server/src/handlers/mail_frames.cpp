/*
 * Links a user's mail address and mails a verification link to it, and passes support messages on
 * to a fixed address. Linking runs from the cheap refusals (mail off, malformed address, rate
 * limit) through one store transaction to the choice of a link base, the mail, the audit row and
 * the reply. The link base comes from the settings or, failing that, from the session's Host
 * header once that is shown to name this server. Support messages are checked and counted first,
 * then joined with the sender's details and given to the relay under a time limit. Clients get
 * fixed wording when a send fails, while the cause goes to the log.
 */
#include "handlers/mail_frames.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "config/destinations.h"
#include "config/smtp.h"
#include "config/tls.h"
#include "crypto.h"
#include "handlers/checks.h"
#include "limits/limits.h"
#include "log.h"
#include "mail/message.h"
#include "mail/transport.h"
#include "net/https_client.h"
#include "people/accounts.h"
#include "session/session.h"
#include "state/abuse.h"
#include "state/server_state.h"
#include "state/listeners.h"
#include "state/services.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/email.h"
#include "store/moderation.h"
#include "store/store.h"
#include "utf8.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";
// The wire's code for a support mail that did not go out.
constexpr auto kSupportFailed = static_cast<ErrorCode>(21);
// Counted in code points after trimming, not in bytes.
constexpr std::size_t kShortestSupportMessage = 10;
// Used here only to word the refusal; admit_support makes the decision, so the two have to agree.
constexpr std::uint64_t kSupportPerHour = 3;
// All a user learns of a verification mail that did not go out.
constexpr std::string_view kMailNotSent = "the server could not send that mail";

// A tier without a case of its own reads as "guest".
std::string_view role_word(std::uint64_t tier) {
  namespace role = core::limits::role;
  switch (tier) {
    case role::member:
      return "member";
    case role::admin:
      return "admin";
    case role::superadmin:
      return "superadmin";
    default:
      return "guest";
  }
}

void append_line(std::string& out, std::string_view label, std::string_view value) {
  out += label;
  out += value;
  out += '\n';
}

// Whether EMAIL_SET's address was linked, or already belongs to someone else.
enum class Linked : bool { stored, owned_elsewhere };

// The detail is moved into the closure, but the action is captured as a view, so its text must
// outlive the await. The callers here pass string literals. The store's result is handed back for
// the caller to act on.
boost::asio::awaitable<Result<void>> trail(ServerState& state, std::uint32_t user, std::string_view action,
                                           std::string detail, std::uint64_t now) {
  auto write = [user, action, detail = std::move(detail), now](Store& store) {
    return store.moderation().audit(user, action, detail, now);
  };
  co_return co_await state.db().run(std::move(write));
}

// Whether one of this machine's interfaces holds the address.
bool machine_has_address(const boost::asio::ip::address& wanted) {
  // Rebuilt from the raw bytes to compare with the interface list, so an IPv6 scope id plays no
  // part.
  const net::IpAddress address = wanted.is_v4() ? net::IpAddress::v4(wanted.to_v4().to_bytes())
                                                : net::IpAddress::v6(wanted.to_v6().to_bytes());
  const auto own = net::interface_addresses();
  // If the interfaces cannot be listed, the address counts as not held.
  return own && std::find(own->begin(), own->end(), address) != own->end();
}

// The DNS names among a certificate's subject alternative names, as written.
std::vector<std::string> certificate_dns_names(const tls::Der& cert) {
  // d2i_X509 advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = cert.data();
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
  if (parsed == nullptr) {
    // OpenSSL keeps errors in a per-thread queue; one left behind could be taken for the failure
    // of a later, unrelated call.
    ERR_clear_error();
    return {};
  }
  std::vector<std::string> out;
  // Null when the certificate has no such extension. The count of a null stack is -1, so the loop
  // does not run, and freeing null does nothing.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(parsed, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* text = name->d.dNSName;
      // The length is passed because an ASN.1 string need not end in a null byte. The text is
      // copied, as the parsed names are freed below.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<std::size_t>(ASN1_STRING_length(text)));
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(parsed);
  return out;
}

// What the store says of a support mail's sender.
struct Sender {
  std::optional<std::string> username;
  std::optional<std::string> address;
};

}  // namespace

boost::asio::awaitable<Result<void>> send_email_state(ServerState& state, Session& session, std::uint32_t user) {
  const EmailAvailability availability = state.email_availability();
  auto read = [user](Store& store) { return store.email().user_email(user); };
  auto row = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(row, "reading the address of user " + std::to_string(user));
  core::EmailState frame;
  // Mail being unavailable changes the state only for a user without an address. A verified
  // address on a server that cannot send stays "verified", and the detail carries the reason.
  if (!*row) {
    frame.state = availability.usable ? "unset" : "disabled";
  } else {
    frame.state = (*row)->verified_at ? "verified" : "pending";
    frame.hint = (*row)->hint;
  }
  frame.detail = availability.refusal;
  session.reply(frame);
  co_return ok();
}

bool names_this_server(const ServerState& state, std::string_view host) {
  const auto bound = state.listeners().bound();
  // Until a listener is bound there is no port or address to compare with, so no host matches.
  if (!bound || host.empty()) {
    return false;
  }
  // A bare IPv6 literal such as "[::1]" is full of colons yet has no port, so a closing bracket
  // settles it first; "[::1]:8443" ends in a digit and counts as having one. With TLS,
  // "example.org" becomes "example.org:443".
  const bool has_port = host.ends_with(']') ? false : host.find(':') != std::string_view::npos;
  const std::string with_port = has_port ? std::string(host) : std::string(host) + (state.tls() ? ":443" : ":80");
  const auto named = net::parse_host_port(with_port);
  // A Host without a port therefore matches only when the control port is the scheme's default:
  // "example.org" over TLS fails if the server listens on 8443.
  if (!named || named->port != bound->control.port()) {
    return false;
  }
  boost::system::error_code not_an_address;
  // The overload with an error code does not throw, so a failed parse simply means the host is a
  // name. A host that does parse is decided in the branch below and never reaches the certificate.
  const auto address = boost::asio::ip::make_address(named->host, not_an_address);
  if (!not_an_address) {
    const auto listening = bound->control.address();
    return address == listening ||
           (listening.is_unspecified() && address.is_v4() == listening.is_v4() && machine_has_address(address));
  }
  // A name counts only when the operator's own certificate carries it.
  const auto& operator_cert = state.config().tls_cert;
  if (!operator_cert || operator_cert->empty() || !state.tls()) {
    return false;
  }
  // Only the first certificate in the PEM text is searched for names; the rest of the chain is not
  // consulted.
  const auto certs = tls::read_certificates(state.tls()->cert_pem);
  if (!certs || certs->empty()) {
    return false;
  }
  // DNS names ignore case, so both sides are lowered before they are compared.
  const std::string wanted = core::limits::lower_case(named->host);
  for (const std::string& name : certificate_dns_names(certs->front())) {
    const std::string listed = core::limits::lower_case(name);
    if (listed == wanted) {
      return true;
    }
    // "*.example.org" stands for one label before "example.org".
    const auto dot = wanted.find('.');
    // For "*.example.org" the part compared is ".example.org". "chat.example.org" is cut at its
    // first dot and matches; "a.chat.example.org" leaves ".chat.example.org" and "example.org"
    // leaves ".org", so neither does. Requiring the dot past position 0 rules out an empty first
    // label.
    if (listed.starts_with("*.") && dot != std::string::npos && dot > 0 && listed.substr(1) == wanted.substr(dot)) {
      return true;
    }
  }
  return false;
}

// A configured base wins without a look at the session. An empty result means no link may be
// built, and the caller must then send no mail.
std::optional<std::string> email_link_base(const ServerState& state, Session& session) {
  if (auto configured = accounts::link_base(state.config().email)) {
    return configured;
  }
  // The Host header is the client's to choose: a link built from one that names someone else's server
  // would hand the token to that server.
  std::string host = session.with([](const SessionState& s) { return s.host; });
  if (!names_this_server(state, host)) {
    return std::nullopt;
  }
  return (state.tls() ? "https://" : "http://") + host;
}

boost::asio::awaitable<Result<void>> handle_email_set(ServerState& state, const std::shared_ptr<Session>& session,
                                                      core::EmailSet frame) {
  auto& address = frame.address;
  Session& caller = *session;
  const std::optional<std::uint32_t> user = caller.user_id();
  if (!user) {
    co_return ok();
  }
  const EmailAvailability availability = state.email_availability();
  if (!availability.usable) {
    const std::string why = availability.refusal.value_or("");
    caller.reply_error(ErrorCode::email_disabled, why);
    caller.reply(core::EmailState{"disabled", "", why});
    co_return ok();
  }
  // The hash, the hint, the stored address and the recipient all derive from this normalized form,
  // not from what the client typed.
  std::optional<std::string> normalized = accounts::normalize_address(address);
  if (!normalized) {
    caller.reply_error(ErrorCode::invalid, "that is not an address this server can send to");
    co_return ok();
  }
  const std::uint64_t now = now_ms();
  const std::array<std::uint8_t, 32> hash = accounts::address_hash(*normalized, state.identity().server_id);

  // Checked before anything is stored or mailed, and keyed by both the address hash and the peer's
  // IP.
  const MailDecision decision = state.abuse().check_mail_limit(core::crypto::to_hex(hash), caller.peer().ip);
  if (!decision.allowed()) {
    const std::string why = decision.detail().value_or("the mail rate limit was hit");
    auto noted = co_await trail(state, *user, "email_rate_limited", "verify from " + caller.peer().ip + ": " + why, now);
    if (!noted) {
      co_return noted;
    }
    caller.reply_error(ErrorCode::rate_limited, why);
    // After the refusal the client also gets the state of the address it already had, since this
    // attempt changed nothing.
    co_return co_await send_email_state(state, caller, *user);
  }

  const bool recovery = availability.recovery;
  const std::string hint = accounts::address_hint(
      *normalized, recovery ? accounts::HintForm::masked_local_part : accounts::HintForm::domain_only);
  const accounts::Token token = core::crypto::random_32();
  const std::uint64_t expires = accounts::token_expiry(now, state.config().email.verify_ttl_s);
  // Stays empty unless recovery is on; the store then gets only the hash and the hint, never the
  // address itself. Recovery also selects the masked form of the hint above.
  std::optional<std::string> kept;
  if (recovery) {
    kept = *normalized;
  }
  // The owner is read in the transaction that writes, so two users cannot both link one address; a write
  // that fails is the store's fault, not a sign the address is taken.
  auto link = [user = *user, kept = std::move(kept), hash, hint, token, expires, now](Store& store) -> Result<Linked> {
    auto owner = HARBEK_TRY(store.email().user_email_by_hash(hash));
    // A user who sends their own linked address again passes this test and gets a fresh token;
    // only another holder is refused.
    if (owner && owner->user_id != user) {
      return Linked::owned_elsewhere;
    }
    HARBEK_TRY(store.email().put_user_email(user, kept, hash, hint, now));
    // Earlier verification tokens are invalidated before the new one is created; in the reverse
    // order the new token would be among them.
    HARBEK_TRY(store.email().invalidate_email_tokens(user, "verify", now));
    // The store receives the token's SHA-256 only. The token itself goes out in the mailed link,
    // so a link has to be hashed again to find its row.
    HARBEK_TRY(store.email().create_email_token(core::crypto::sha256({token}), user, "verify", expires, now));
    return Linked::stored;
  };
  auto linked = co_await state.db().transaction(std::move(link));
  HARBEK_CO_CHECK(linked, "linking an address to user " + std::to_string(*user));
  if (*linked == Linked::owned_elsewhere) {
    log::info(kTarget, "refused an address that belongs to another user", {{"user", *user}});
    caller.reply_error(ErrorCode::invalid,
                       "that address is already linked to another account on this server, so it cannot be linked to "
                       "this one");
    co_return ok();
  }

  const std::optional<std::string> base = email_link_base(state, caller);
  if (!base) {
    // Only the warning is conditional; the client is refused each time there is no base.
    if (state.services().first_missing_link_base()) {
      log::warn(kTarget,
                "no verification mail was sent: set [email] link_base to this server's public address (a "
                "client's Host header is used only when it names an address this server listens on or a name "
                "in its configured certificate)",
                {{"user", *user}});
    }
    caller.reply_error(ErrorCode::email_disabled, std::string(kMailNotSent));
    co_return ok();
  }
  // The URL-safe base64 alphabet lets the token stand in the query without escaping. The
  // transaction has finished by now, so the token's hash is stored before the link can be opened.
  mail::Mail mail =
      mail::verification_mail(*normalized, state.config().name, *base + "/verify?token=" + accounts::base64_url(token));
  auto sent = co_await mail::send_mail(state, std::move(mail));
  if (!sent) {
    const std::string why = sent.error().error.message();
    log::warn(kTarget, "the verification mail could not be sent", {{"user", *user}, {"error", why}});
    auto noted = co_await trail(state, *user, "email_send_failed", "verify: " + why, now);
    if (!noted) {
      co_return noted;
    }
    // The relay's own words stay in the log and the audit row: they may hold what it was sent.
    caller.reply_error(ErrorCode::email_disabled, std::string(kMailNotSent));
    caller.reply(core::EmailState{"disabled", "", std::string(kMailNotSent)});
    co_return ok();
  }
  const std::string mode = recovery ? "recovery" : "verify-only";
  // The audit row names the hint, not the address. It comes before the reply, so "pending" is sent
  // only once the mail has been accepted and the row written.
  auto noted = co_await trail(state, *user, "email_set", "verify sent, mode " + mode + ", hint " + hint, now);
  if (!noted) {
    co_return noted;
  }
  log::info(kTarget, "sent a verification mail", {{"user", *user}, {"mode", mode}});
  caller.reply(core::EmailState{"pending", hint, std::nullopt});
  co_return ok();
}

// The sender's text comes first and the server's own lines follow the dashes. Labels are padded to
// the same width so the values line up.
std::string support_body(std::string_view message, std::string_view display_name, std::string_view username,
                         std::uint32_t user, std::uint64_t tier, const std::optional<std::string>& address,
                         std::string_view server_name, std::string_view server_id_hex, std::uint64_t reference) {
  std::string out;
  // The extra 512 bytes are an allowance for the fixed lines; a longer body only costs another
  // allocation.
  out.reserve(message.size() + 512);
  out += "A message from the support form in the app.\n\n";
  out += message;
  out += "\n\n---\n";
  append_line(out, "Name:      ", display_name);
  append_line(out, "Username:  ", username);
  append_line(out, "User id:   ", std::to_string(user));
  append_line(out, "Role:      ", role_word(tier));
  // Without an address the line is left out altogether, not printed empty.
  if (address) {
    append_line(out, "Email:     ", *address);
  }
  append_line(out, "Server:    ", server_name);
  append_line(out, "Server id: ", server_id_hex);
  append_line(out, "Version:   ", "0.1.0");
  append_line(out, "Reference: #", std::to_string(reference));
  return out;
}

boost::asio::awaitable<Result<void>> handle_support_send(ServerState& state, const std::shared_ptr<Session>& session,
                                                         core::SupportSend frame, std::chrono::milliseconds limit) {
  auto& message = frame.message;
  Session& caller = *session;
  const std::optional<std::uint32_t> user = caller.user_id();
  if (!user) {
    co_return ok();
  }
  // A view into the frame, which the coroutine holds by value, so it stays valid across the awaits
  // below.
  const std::string_view text = core::limits::trim_unicode_whitespace(message);
  // Spaces around "help" do not count, so it has 4 and is refused. Five "é" fill ten bytes but are
  // still only 5.
  if (core::utf8::count_code_points(text) < kShortestSupportMessage) {
    caller.reply_error(ErrorCode::invalid, "a support message needs a sentence");
    co_return ok();
  }
  const EmailSection& email = state.config().email;
  if (!email.usable()) {
    caller.reply_error(ErrorCode::email_disabled, "this server cannot send mail, so there is nowhere for this to go");
    co_return ok();
  }
  // Asked after the length and settings checks, so those refusals do not reach the hourly count.
  if (!state.abuse().admit_support(*user)) {
    caller.reply_error(ErrorCode::rate_limited,
                       std::to_string(kSupportPerHour) + " messages an hour is the limit; this one was not sent");
    co_return ok();
  }
  // Taken once, so the subject and the body show the same name and role even if the session
  // changes during the awaits.
  const SessionSnapshot who = caller.snapshot();
  auto look_up = [user = *user](Store& store) -> Result<Sender> {
    // Unlike the address below, a failed read of the login name ends the lookup with an error.
    auto username = HARBEK_TRY(store.accounts().account_for_user(user));
    // An address that cannot be read is left out of the mail, not a reason to drop it.
    auto row = store.email().user_email(user);
    std::optional<std::string> address;
    if (row && *row) {
      address = (*row)->address;
    }
    return Sender{std::move(username), std::move(address)};
  };
  auto sender = co_await state.db().run(std::move(look_up));
  HARBEK_CO_CHECK(sender, "looking up the sender of a support message");
  // A user without a login name appears under the display name in both places.
  const std::string username = sender->username.value_or(who.display_name);
  // Whole seconds, cut to the last six digits: 1700123456789 ms becomes 1700123456 s and then
  // 123456. The value comes round again after 1,000,000 seconds, about eleven and a half days, and
  // messages in the same second share it, so it helps find a mail but is no unique key.
  const std::uint64_t reference = now_ms() / 1000 % 1000000;
  mail::Mail mail{std::string(kSupportAddress),
                  "[Harbek support] " + who.display_name + " (" + username + ") #" + std::to_string(reference),
                  support_body(text, who.display_name, username, *user, who.role, sender->address, state.config().name,
                               state.identity().server_id_hex(), reference)};

  auto relay = SmtpConfig::parse(email.smtp_url, email.from);
  if (!relay) {
    log::warn(kTarget, "the mail settings do not parse", {{"error", relay.error().message()}});
  }
  // Settings that fail to parse and settings that yield no relay get the same answer; only the
  // first is logged, just above.
  if (!relay || !*relay) {
    caller.reply_error(ErrorCode::email_disabled, "this server's mail settings are not usable");
    co_return ok();
  }
  // Held in a local shared pointer so the transport lives until the awaited send is done.
  const std::shared_ptr<mail::Transport> transport = state.services().mail_transport();
  if (!transport) {
    log::warn(kTarget, "a support message could not be mailed: no mail relay client is installed", {{"user", *user}});
    caller.reply_error(kSupportFailed, "the message could not be sent; please try again later");
    co_return ok();
  }
  auto sent = co_await transport->send(std::move(**relay), std::move(mail), limit);
  // A timeout is told apart so the sender learns that the relay did not answer. For other failures
  // the error text goes to the log only.
  if (!sent && sent.error().kind == mail::SendFailure::Kind::TimedOut) {
    log::warn(kTarget, "a support message timed out in the mail server", {{"user", *user}});
    caller.reply_error(kSupportFailed, "the mail server did not answer; please try again later");
  } else if (!sent) {
    log::warn(kTarget, "a support message could not be mailed", {{"user", *user}, {"error", sent.error().error.message()}});
    caller.reply_error(kSupportFailed, "the message could not be sent; please try again later");
  } else {
    // The same number stands in the mail's subject and body, so a user can quote it to have the
    // message found.
    caller.reply(core::SupportSent{reference});
  }
  co_return ok();
}

}  // namespace harbek::server::handlers
