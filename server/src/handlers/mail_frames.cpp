#include "handlers/mail_frames.h"

#include <utility>

#include "config/smtp.h"
#include "limits/limits.h"
#include "log.h"
#include "mail/transport.h"
#include "session/session.h"
#include "state/server_state.h"
#include "store/store.h"
#include "utf8.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";
// The wire's code for a support mail that did not go out.
constexpr auto kSupportFailed = static_cast<ErrorCode>(21);
constexpr std::size_t kShortestSupportMessage = 10;
constexpr std::uint64_t kSupportPerHour = 3;

Result<void> ok() { return {}; }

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

// What the store says of a support mail's sender.
struct Sender {
  std::optional<std::string> username;
  std::optional<std::string> address;
};

}  // namespace

boost::asio::awaitable<Result<void>> send_email_state(ServerState& state, Session& session, std::uint32_t user) {
  const EmailAvailability availability = state.email_availability();
  auto read = [user](Store& store) { return store.user_email(user); };
  auto row = co_await state.db().run(std::move(read));
  if (!row) {
    co_return tl::unexpected(std::move(row.error()).context("reading the address of user " + std::to_string(user)));
  }
  core::EmailState frame;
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

std::string support_body(std::string_view message, std::string_view display_name, std::string_view username,
                         std::uint32_t user, std::uint64_t tier, const std::optional<std::string>& address,
                         std::string_view server_name, std::string_view server_id_hex, std::uint64_t reference) {
  std::string out;
  out.reserve(message.size() + 512);
  out += "A message from the support form in the app.\n\n";
  out += message;
  out += "\n\n---\n";
  append_line(out, "Name:      ", display_name);
  append_line(out, "Username:  ", username);
  append_line(out, "User id:   ", std::to_string(user));
  append_line(out, "Role:      ", role_word(tier));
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
                                                         std::string message, std::chrono::milliseconds limit) {
  Session& caller = *session;
  const std::optional<std::uint32_t> user = caller.user_id();
  if (!user) {
    co_return ok();
  }
  const std::string_view text = core::limits::trim_unicode_whitespace(message);
  if (core::utf8::count_code_points(text) < kShortestSupportMessage) {
    caller.reply_error(ErrorCode::invalid, "a support message needs a sentence");
    co_return ok();
  }
  const EmailSection& email = state.config().email;
  if (!email.usable()) {
    caller.reply_error(ErrorCode::email_disabled, "this server cannot send mail, so there is nowhere for this to go");
    co_return ok();
  }
  if (!state.admit_support(*user)) {
    caller.reply_error(ErrorCode::rate_limited,
                       std::to_string(kSupportPerHour) + " messages an hour is the limit; this one was not sent");
    co_return ok();
  }
  const SessionSnapshot who = caller.snapshot();
  auto look_up = [user = *user](Store& store) -> Result<Sender> {
    auto username = store.account_for_user(user);
    if (!username) {
      return tl::unexpected(std::move(username.error()));
    }
    // An address that cannot be read is left out of the mail, not a reason to drop it.
    auto row = store.user_email(user);
    std::optional<std::string> address;
    if (row && *row) {
      address = (*row)->address;
    }
    return Sender{std::move(*username), std::move(address)};
  };
  auto sender = co_await state.db().run(std::move(look_up));
  if (!sender) {
    co_return tl::unexpected(std::move(sender.error()).context("looking up the sender of a support message"));
  }
  const std::string username = sender->username.value_or(who.display_name);
  const std::uint64_t reference = now_ms() / 1000 % 1000000;
  mail::Mail mail{std::string(kSupportAddress),
                  "[Harbek support] " + who.display_name + " (" + username + ") #" + std::to_string(reference),
                  support_body(text, who.display_name, username, *user, who.role, sender->address, state.config().name,
                               state.identity().server_id_hex(), reference)};

  auto relay = SmtpConfig::parse(email.smtp_url, email.from);
  if (!relay) {
    log::warn(kTarget, "the mail settings do not parse", {{"error", relay.error().message()}});
  }
  if (!relay || !*relay) {
    caller.reply_error(ErrorCode::email_disabled, "this server's mail settings are not usable");
    co_return ok();
  }
  const std::shared_ptr<mail::Transport> transport = state.mail_transport();
  auto sent = co_await transport->send(std::move(**relay), std::move(mail), limit);
  if (!sent && sent.error().kind == mail::SendFailure::Kind::TimedOut) {
    log::warn(kTarget, "a support message timed out in the mail server", {{"user", *user}});
    caller.reply_error(kSupportFailed, "the mail server did not answer; please try again later");
  } else if (!sent) {
    log::warn(kTarget, "a support message could not be mailed", {{"user", *user}, {"error", sent.error().error.message()}});
    caller.reply_error(kSupportFailed, "the message could not be sent; please try again later");
  } else {
    caller.reply(core::SupportSent{reference});
  }
  co_return ok();
}

}  // namespace harbek::server::handlers
