/*
 * Turns a JSON body into one change, the change into a protocol frame, and carries it out on a
 * managed server. The body readers give either an act or the text of the first problem they meet,
 * and use no network. Carrying out an act opens a link, sends the frame, waits for the opcode the
 * act names, then reads the invites over the same link. The answer is worked into the link's lists
 * before the snapshot is taken, so the page gets the state after the change.
 */
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin_web/manage.h"
#include "admin_web/readers.h"
#include "admin_web/servers.h"
#include "config/text.h"
#include "crypto.h"

namespace harbek::server::admin_web::manage {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// Joins several lambdas into one visitor by inheriting their call operators. A variant alternative
// that no lambda accepts fails to compile, so a new kind of change cannot be forgotten in the
// visit.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduces the base types from the lambdas listed in the braces.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Reads one optional member into `out`; the reader's text on a wrong type.
template <class T, class Reader>
bool take_member(Body body, std::string_view key, Reader reader, std::optional<T>& out, std::string& error) {
  // On a wrong type only `error` is written and `out` keeps its old value. An absent member counts
  // as success and leaves `out` empty.
  auto read = reader(body, key);
  if (!read) {
    error = std::move(read.error());
    return false;
  }
  out = std::move(*read);
  return true;
}

// A name given to change: absent is no change, blank is refused with `empty_text`.
tl::expected<std::optional<std::string>, std::string> changed_name(Body body, std::string_view empty_text) {
  auto name = json_str(body, "name");
  if (!name) {
    return tl::unexpected(std::move(name.error()));
  }
  // Two layers: the outer one carries an error, the inner one is empty when no name was sent. So a
  // missing name passes, "  " is refused, and " ops " becomes "ops".
  if (!*name) {
    return std::optional<std::string>{};
  }
  const std::string trimmed(config_text::trim(**name));
  if (trimmed.empty()) {
    return tl::unexpected(std::string(empty_text));
  }
  return std::optional<std::string>(trimmed);
}

}  // namespace

tl::expected<std::string, std::string> typed_name(Body body, std::string_view kind) {
  auto name = json_str(body, "name");
  if (!name) {
    return tl::unexpected(std::move(name.error()));
  }
  // An absent name is treated as an empty one, so missing and blank names get the same refusal.
  const std::string trimmed(config_text::trim(name->value_or("")));
  if (trimmed.empty()) {
    return tl::unexpected("a " + std::string(kind) + " needs a name");
  }
  return trimmed;
}

ActRead channel_create_body(Body body) {
  std::string error;
  std::optional<std::uint64_t> kind;
  // Read before the name, so a body with both a mistyped kind and no name is refused for its kind.
  if (!take_member(body, "kind", json_u64, kind, error)) {
    return tl::unexpected(error);
  }
  auto name = typed_name(body, "channel");
  if (!name) {
    return tl::unexpected(std::move(name.error()));
  }
  ChannelCreate create;
  create.kind = kind.value_or(0);
  create.name = std::move(*name);
  std::optional<std::uint64_t> parent;
  // The chain stops at the first member that fails, so `error` holds that member's text.
  if (!take_member(body, "parent", json_u64, parent, error) ||
      !take_member(body, "position", json_u64, create.position, error) ||
      !take_member(body, "limit", json_u64, create.limit, error)) {
    return tl::unexpected(error);
  }
  // Zero stands for no parent; Act::frame then leaves the field out.
  create.parent = parent.value_or(0);
  return Act{std::move(create)};
}

ActRead channel_update_body(Body body, std::uint64_t channel) {
  auto name = changed_name(body, "a channel name cannot be empty");
  if (!name) {
    return tl::unexpected(std::move(name.error()));
  }
  // Members that were not sent stay empty here and in the frame, which keeps "not given" apart
  // from a given 0.
  ChannelUpdate update;
  update.channel = channel;
  update.name = std::move(*name);
  std::string error;
  if (!take_member(body, "parent", json_u64, update.parent, error) ||
      !take_member(body, "position", json_u64, update.position, error) ||
      !take_member(body, "limit", json_u64, update.limit, error)) {
    return tl::unexpected(error);
  }
  return Act{std::move(update)};
}

ActRead role_create_body(Body body) {
  auto name = typed_name(body, "role");
  if (!name) {
    return tl::unexpected(std::move(name.error()));
  }
  std::string error;
  std::optional<std::uint64_t> colour;
  std::optional<bool> hoist;
  std::optional<bool> mentionable;
  std::optional<std::uint64_t> perms;
  if (!take_member(body, "colour", json_u64, colour, error) || !take_member(body, "hoist", json_bool, hoist, error) ||
      !take_member(body, "mentionable", json_bool, mentionable, error) ||
      !take_member(body, "perms", json_u64, perms, error)) {
    return tl::unexpected(error);
  }
  RoleCreate create;
  create.name = std::move(*name);
  create.colour = colour.value_or(0);
  create.hoist = hoist.value_or(false);
  create.mentionable = mentionable.value_or(false);
  // The default comes from the struct itself, now 31 (the lowest five bits), so it is set in one
  // place.
  create.perms = perms.value_or(RoleCreate{}.perms);
  return Act{std::move(create)};
}

ActRead role_update_body(Body body, std::uint64_t role) {
  auto name = changed_name(body, "a role name cannot be empty");
  if (!name) {
    return tl::unexpected(std::move(name.error()));
  }
  RoleUpdate update;
  update.role = role;
  update.name = std::move(*name);
  std::string error;
  if (!take_member(body, "colour", json_u64, update.colour, error) ||
      !take_member(body, "hoist", json_bool, update.hoist, error) ||
      !take_member(body, "mentionable", json_bool, update.mentionable, error) ||
      !take_member(body, "perms", json_u64, update.perms, error)) {
    return tl::unexpected(error);
  }
  return Act{std::move(update)};
}

ActRead role_order_body(Body body) {
  const json whole = json::parse(body.begin(), body.end(), nullptr, false);
  if (whole.is_discarded()) {
    return tl::unexpected(std::string("the request is not JSON"));
  }
  // A value that is not an object gets the end iterator; the test below checks for an object first
  // and does not look at the iterator in that case.
  const auto roles = whole.is_object() ? whole.find("roles") : whole.end();
  if (!whole.is_object() || roles == whole.end() || !roles->is_array()) {
    return tl::unexpected(std::string("send the whole role order"));
  }
  if (roles->empty()) {
    return tl::unexpected(std::string("the role order cannot be empty"));
  }
  RoleReorder order;
  for (const json& entry : *roles) {
    // Refuses negative numbers, fractions and texts: 3 passes, while -1, 3.5 and "3" do not. One
    // bad entry refuses the whole order.
    if (!entry.is_number_unsigned()) {
      return tl::unexpected(std::string("every entry in the order must be a role id"));
    }
    // The sequence is the message, so ids are kept exactly as sent: [3, 1, 2] stays 3, 1, 2.
    order.roles.push_back(entry.get<std::uint64_t>());
  }
  return Act{std::move(order)};
}

ActRead invite_create_body(Body body) {
  auto label = json_str(body, "label");
  if (!label) {
    return tl::unexpected(std::move(label.error()));
  }
  InviteCreate create;
  // Unlike the names of channels and roles, a label may be blank; a missing one becomes the empty
  // text.
  create.label = std::string(config_text::trim(label->value_or("")));
  std::string error;
  if (!take_member(body, "max_uses", json_u64, create.max_uses, error) ||
      !take_member(body, "expires_in_s", json_u64, create.expires_in_s, error)) {
    return tl::unexpected(error);
  }
  return Act{std::move(create)};
}

// Builds the frame afresh from the stored change and alters nothing, so it can be called more than
// once.
core::Frame Act::frame() const {
  return std::visit(
      Overloaded{
          [](const ChannelCreate& a) -> core::Frame {
            core::ChanCreate f;
            f.kind = a.kind;
            f.name = a.name;
            if (a.parent != 0) {
              f.parent = a.parent;
            }
            f.position = a.position;
            f.limit = a.limit;
            return f;
          },
          [](const ChannelUpdate& a) -> core::Frame {
            core::ChanUpdate f;
            f.channel = a.channel;
            f.name = a.name;
            if (a.parent && *a.parent != 0) {
              f.parent = a.parent;
            }
            f.position = a.position;
            f.limit = a.limit;
            return f;
          },
          [](const ChannelDelete& a) -> core::Frame { return core::ChanDelete{a.channel}; },
          [](const RoleCreate& a) -> core::Frame {
            // Filled by position: the frame takes hoist and mentionable before perms, while the
            // change struct declares perms ahead of both. The two flags are both bool, so swapping
            // them would still compile.
            return core::RoleCreate{a.name, a.colour, a.hoist, a.mentionable, a.perms};
          },
          [](const RoleUpdate& a) -> core::Frame {
            return core::RoleUpdate{a.role, a.name, a.colour, a.hoist, a.mentionable, a.perms};
          },
          [](const RoleDelete& a) -> core::Frame { return core::RoleDelete{a.role}; },
          [](const RoleReorder& a) -> core::Frame { return core::RoleReorder{a.roles}; },
          [](const InviteCreate& a) -> core::Frame { return core::InviteCreate{a.label, a.max_uses, a.expires_in_s}; },
          [](const InviteRevoke& a) -> core::Frame { return core::InviteRevoke{a.invite}; },
      },
      change);
}

core::Opcode Act::answer() const {
  // The numbers are positions in the `change` variant: 0 to 2 are the channel changes, 3 to 6 the
  // role changes, 7 and 8 the invite changes. Adding or moving an alternative there means
  // renumbering here, or the link waits for the wrong opcode.
  switch (change.index()) {
    case 0:
    case 1:
    case 2:
      return core::Opcode::CHAN_EVENT;
    case 7:
    case 8:
      return core::Opcode::INVITE;
    default:
      return core::Opcode::ROLES;
  }
}

asio::awaitable<Outcome<json>> write(const PanelIdentity& identity, const AdminServerRow& row, const Act& act,
                                     RegistryView view, RunDerivation derive) {
  auto link = co_await Link::open(row, identity, view.zone, std::move(derive));
  if (!link) {
    co_return tl::unexpected(std::move(link.error()));
  }
  const core::Frame frame = act.frame();
  if (auto sent = co_await link->send(frame); !sent) {
    co_return tl::unexpected(std::move(sent.error()));
  }
  // Waits for the answer before asking for anything else, so an ERROR to the change ends the write
  // here as a refusal.
  auto answer = co_await link->await_frame(act.answer());
  if (!answer) {
    co_return tl::unexpected(std::move(answer.error()));
  }
  // Read after the answer, so that the list reflects an invite just created or revoked.
  auto invite_list = co_await link->invites();
  if (!invite_list) {
    co_return tl::unexpected(std::move(invite_list.error()));
  }
  std::optional<std::string> token;
  // A revoke is answered with the INVITE opcode too, so the change itself is checked as well: only
  // a created invite puts its token in the reply.
  if (const auto* invite = answer->get<core::Invite>(); invite && invite->token &&
                                                        std::holds_alternative<InviteCreate>(act.change)) {
    token = core::crypto::base64_url(*invite->token);
  }
  // A ROLES answer replaces the link's whole role list; other answers go to the channel handler.
  // Both must happen before the snapshot, which is built from the link's fields.
  if (auto* roles = answer->get<core::Roles>()) {
    link->roles = std::move(roles->roles);
  } else {
    link->apply_channel_event(*answer);
  }
  json snapshot = link->snapshot(row, *invite_list, view);
  if (token) {
    snapshot["token"] = *token;
  }
  co_return snapshot;
}

Response write_response(const Outcome<json>& outcome) {
  // Unreachable, which includes running out of time, is answered with 400 here; success and the
  // other refusals are answered as for a read.
  if (!outcome && outcome.error().kind == Refusal::Kind::unreachable) {
    return text(400, outcome.error().text);
  }
  return read_response(outcome);
}

}  // namespace harbek::server::admin_web::manage
