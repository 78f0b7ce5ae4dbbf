/*
 * Creates, retries, restarts and destroys server containers by running an external command, with
 * the slow part done after the HTTP answer. A route refuses what it can without side effects,
 * enters the provision gate, marks the row in the store and passes a run object to a detached
 * coroutine. That coroutine turns the command's result into a `Decided` value and writes it to the
 * row, or removes the row after a destroy. The gate guard travels inside the run object, so one
 * run at a time holds it from the route's check to the run's last store write.
 */
#include "admin_web/containers.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "admin_web/publication.h"
#include "admin_web/readers.h"
#include "admin_web/servers.h"
#include "config/text.h"
#include "log.h"
#include "runtime/spawn.h"
#include "state/server_state.h"
#include "store/admin.h"
#include "store/database.h"
#include "store/store.h"

namespace harbek::server::admin_web {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using config_text::trim;

constexpr std::string_view kNoCommandForCreation =
    "this hub has no [admin_web] provision_cmd, so it cannot create servers";
constexpr std::string_view kCreationHeld = "a server is already being created; wait for that run to finish";
// Answers a held gate, which may belong to a run for a different server, while `kRowInFlight` is
// about the requested row itself.
constexpr std::string_view kAnotherRun = "another run is already in flight; wait for it to finish";
constexpr std::string_view kRowInFlight = "a run is already in flight for this server";

// The outcome of one command run as the row records it: the report on success, else the failure text; the
// log either way.
template <class T>
struct Decided {
  // Filled only when the command succeeded and its report was accepted. `Decided<bool>` never
  // holds false here, so callers test whether there is a value and not what it is.
  std::optional<T> success;
  std::string error;
  std::string log;
};

// A run that ends is logged: a task that failed in a way no run should is a bug worth seeing.
void spawn_run(const asio::any_io_executor& executor, asio::awaitable<void> run, std::string_view what) {
  // `what` is captured as a view and read when the run ends, long after the caller has returned,
  // so it must point at text that lives that long, such as a string literal.
  spawn_on_strand(executor, std::move(run), [what](std::exception_ptr failure) {
    if (failure) {
      log::error(kProvisionTarget, "a container run ended by an exception", {{"run", std::string(what)}});
    }
  });
}

// Says only that the run was started. Its outcome reaches the row later, so a client has to look
// at the server with this id to learn how it ended.
json started_answer(std::int64_t id) { return json{{"id", id}, {"ok", true}}; }

// Passes through four checks, each ending the run with its own error text: the command could not
// be run, it ran but did not succeed, its output holds no readable report, or the report does not
// describe a built server. `run` is borrowed, which works because `run_and_record` keeps it in its
// own frame while awaiting this.
asio::awaitable<Decided<Built>> decide_creation(const CreationRun& run) {
  auto outcome = co_await run.runner.run_stdout(run.command, run.server.payload());
  if (!outcome) {
    co_return Decided<Built>{std::nullopt, std::move(outcome.error().message), std::move(outcome.error().log)};
  }
  if (!outcome->success) {
    // Braced initialisers are evaluated left to right, so `failure_sentence` reads the outcome
    // before its log is moved away. Keep the log last.
    co_return Decided<Built>{std::nullopt, failure_sentence(*outcome), std::move(outcome->log)};
  }
  auto report = parse_report(outcome->stdout_tail);
  if (!report) {
    co_return Decided<Built>{std::nullopt, std::move(report.error()), std::move(outcome->log)};
  }
  auto built = read_built(*report);
  if (!built) {
    co_return Decided<Built>{std::nullopt, std::move(built.error()), std::move(outcome->log)};
  }
  co_return Decided<Built>{std::move(*built), {}, std::move(outcome->log)};
}

// Follows the same steps as `decide_creation`, but the report has to confirm work on the container
// the row names, so the ctid goes into the failure sentence and the report check.
asio::awaitable<Decided<bool>> decide_action(const ActionRun& run) {
  auto outcome = co_await run.runner.run_stdout(run.command, run.target.payload(run.action));
  if (!outcome) {
    co_return Decided<bool>{std::nullopt, std::move(outcome.error().message), std::move(outcome.error().log)};
  }
  if (!outcome->success) {
    co_return Decided<bool>{std::nullopt, failure_sentence(*outcome, run.target.ctid), std::move(outcome->log)};
  }
  auto report = parse_report(outcome->stdout_tail);
  if (!report) {
    co_return Decided<bool>{std::nullopt, std::move(report.error()), std::move(outcome->log)};
  }
  // The sense is reversed compared with the checks above: a value returned here is the failure
  // text, and an empty optional means the report was accepted.
  if (auto failure = read_done(*report, run.target.ctid)) {
    co_return Decided<bool>{std::nullopt, std::move(*failure), std::move(outcome->log)};
  }
  log::debug(kProvisionTarget, "the provision command finished",
             {{"action", std::string(action_text(run.action))}, {"ctid", run.target.ctid}});
  co_return Decided<bool>{true, {}, std::move(outcome->log)};
}

// Logs a store failure of a run; the run goes on.
template <class T>
void warn_unless(const Result<T>& done, std::string_view message, std::int64_t id) {
  if (!done) {
    log::warn(kProvisionTarget, message, {{"error", error_text(done.error())}, {"server", id}});
  }
}

// The Cloudflare token of a creation asked to be public, or the refusal.
tl::expected<std::string, Response> public_token(const CloudflareSection& cloudflare) {
  // Checked before reading the token, so that missing settings get an answer naming the keys to
  // fill in, while a token that cannot be read gets its own error text.
  if (!cloudflare.is_configured()) {
    return tl::unexpected(
        text(409, "this hub cannot publish: [cloudflare] needs token_file, account_id, zone_id and tunnel_id"));
  }
  auto token = cloudflare.token();
  if (!token) {
    return tl::unexpected(text(409, "[cloudflare] is not usable: " + error_text(token.error())));
  }
  return std::move(*token);
}


// Takes its arguments by value because they move into a run that outlives the request. The gate
// moves with them, so it stays held after this coroutine has answered.
asio::awaitable<Response> start_creation(const Call& call, std::string command, std::int64_t id, NewServer server,
                                         std::optional<std::string> token, ProvisionGate::Guard gate) {
  const auto executor = co_await asio::this_coro::executor;
  spawn_run(executor,
            run_and_record(CreationRun{call.web.shared_state(), call.web.runner(), std::move(command),
                                       call.web.state().config().cloudflare, id, std::move(server), std::move(token),
                                       call.web.provider_deadline(), std::move(gate)}),
            "creation");
  co_return json_ok(started_answer(id));
}

asio::awaitable<Response> start_action(const Call& call, std::string command, std::int64_t id, ActionTarget target,
                                       LifecycleAction action, ProvisionGate::Guard gate) {
  // Logged before the spawn below because `target` is moved into the run there and its ctid could
  // not be read afterwards.
  log::info(kServersTarget,
            action == LifecycleAction::restart ? "admin panel asked for a container to restart"
                                               : "admin panel asked for a container to be destroyed",
            {{"admin_session", call.session.expires_at}, {"server", id}, {"ctid", target.ctid}});
  const auto executor = co_await asio::this_coro::executor;
  spawn_run(executor,
            run_action_and_record(ActionRun{call.web.shared_state(), call.web.runner(), std::move(command),
                                            std::move(target), id, action, std::move(gate)}),
            action_text(action));
  co_return json_ok(started_answer(id));
}

}  // namespace

// Makes the claim and its audit entry in one store job, then sorts the result three ways: a store
// error becomes an internal error answer, false becomes a 409, and true lets the caller go on.
// Callers have already looked at the row, but that copy may be out of date by now, so this result
// is the one that decides.
asio::awaitable<std::optional<Response>> claim_row(const Call& call, std::int64_t id, std::string_view status,
                                                   std::optional<std::string> subdomain, std::string_view action,
                                                   const std::string& detail) {
  const std::uint64_t now = now_ms();
  // `subdomain` and `detail` are captured by reference. That holds only because the job is awaited
  // below, which keeps this frame and the caller's string alive until it has run.
  auto claim = [id, status, &subdomain, action, &detail, now](Store& store) {
    auto busy = store.admin().admin_server_busy(id, status, subdomain, now);
    // The first test is for a store error, the second for whether the row was taken. A refused
    // claim therefore leaves no audit entry for an action that never started.
    if (busy && *busy) {
      audit_quietly(store, action, detail, now);
    }
    return busy;
  };
  auto claimed = co_await call.web.state().db().run(std::move(claim));
  if (!claimed) {
    co_return internal(claimed.error());
  }
  if (!*claimed) {
    co_return text(409, kRowInFlight);
  }
  co_return std::nullopt;
}

// A command made only of blanks counts as none. The result is a copy, so the run that later owns
// it does not depend on the config's string.
tl::expected<std::string, Response> provision_command(const AdminWeb& web) {
  const std::string_view command = trim(web.config().provision_cmd);
  if (command.empty()) {
    return tl::unexpected(text(409, "this hub has no [admin_web] provision_cmd, so it cannot touch a container"));
  }
  return std::string(command);
}

// Checks the command, the body and, for a public server, the token before entering the gate and
// adding the row. A refusal at any of these steps leaves nothing behind in the store.
asio::awaitable<Response> provision(const Call& call) {
  const std::string command(trim(call.web.config().provision_cmd));
  if (command.empty()) {
    co_return text(409, kNoCommandForCreation);
  }
  auto server = NewServer::parse(call.body);
  if (!server) {
    co_return text(400, server.error());
  }
  const CloudflareSection& cloudflare = call.web.state().config().cloudflare;
  std::optional<std::string> token;
  // The token is read up front, so a hub that cannot publish refuses now and not after a container
  // has been built. For a server that is not public it stays empty, and `run_and_record` then
  // skips publication.
  if (server->is_public) {
    auto read = public_token(cloudflare);
    if (!read) {
      co_return std::move(read.error());
    }
    token = std::move(*read);
  }
  // Entered before the insert, so a request that finds the gate held adds no pending row. Until
  // the guard is moved into the run, an early return destroys it and opens the gate again.
  auto gate = call.web.provision_gate().try_enter();
  if (!gate) {
    co_return text(409, kCreationHeld);
  }
  const std::uint64_t now = now_ms();
  const std::string detail = "started " + server->name + " as " +
                             call.web.state().config().cloudflare.public_name(server->subdomain) + " from " +
                             call.peer.ip + (server->is_public ? ", public" : "");
  // The new row and its audit entry are written in one job, the entry only if the insert gave an
  // id. The references stay valid because the job is awaited, and `server` is not moved from until
  // the last line.
  auto added = co_await call.web.state().db().run([&server, &detail, now](Store& store) {
    auto id = store.admin().admin_server_pending(server->name, server->subdomain, server->join_password,
                                                 server->admin_password, server->is_public, now);
    if (id) {
      audit_quietly(store, "admin_server_provision", detail, now);
    }
    return id;
  });
  if (!added) {
    co_return internal(added.error());
  }
  log::info(kProvisionTarget, "admin panel started a provisioning run",
            {{"admin_session", call.session.expires_at}, {"server", *added}, {"public", server->is_public}});
  // Moving the guard out leaves an empty one in the local `gate`, whose destructor does nothing.
  // The gate thus stays closed when this coroutine ends and opens when the run's guard is
  // destroyed.
  co_return co_await start_creation(call, command, *added, std::move(*server), std::move(token), std::move(*gate));
}

// Starts a creation again from the values stored in the row, not from the request body. The row is
// first judged from a copy, then claimed in the store once the gate is held, and only the claim
// settles whether the retry may go on.
asio::awaitable<Response> retry_server(const Call& call) {
  const std::string command(trim(call.web.config().provision_cmd));
  if (command.empty()) {
    co_return text(409, kNoCommandForCreation);
  }
  auto row = co_await server_or_404(call.web, call.id);
  if (!row) {
    co_return std::move(row.error());
  }
  if (row->subdomain.empty()) {
    co_return text(409, "this row was recorded by hand; there is nothing to retry");
  }
  if (in_flight(*row)) {
    co_return text(409, "this run is still in flight");
  }
  auto gate = call.web.provision_gate().try_enter();
  if (!gate) {
    co_return text(409, kCreationHeld);
  }
  const std::uint64_t now = now_ms();
  const std::int64_t id = row->id;
  // The claim refuses a row with a container: a new run would take its place in the row and lose it.
  auto claimed =
      co_await call.web.state().db().run([id, now](Store& store) { return store.admin().admin_server_retry(id, now); });
  if (!claimed) {
    co_return internal(claimed.error());
  }
  // The store call worked but the row was not claimed, for instance because its state changed
  // after it was read above. The guard is dropped on return, so the gate opens again.
  if (!*claimed) {
    co_return text(409, "this run cannot be retried in its current state");
  }
  NewServer server{row->name, row->subdomain, row->join_password, row->admin_password, row->is_public};
  std::optional<std::string> token;
  // Unlike in `provision`, the row is already claimed when the token is read. A failure therefore
  // has to be written back to the row, or it would stay marked as running with no run behind it.
  // The log read earlier is stored again along with the new error.
  if (server.is_public) {
    auto read = call.web.state().config().cloudflare.token();
    if (!read) {
      const std::string refused = "[cloudflare] is not usable: " + error_text(read.error());
      // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
      auto record = [id, refused, log = row->log_tail, now](Store& store) {
        return store.admin().admin_server_failed(id, refused, log, now);
      };
      auto failed = co_await call.web.state().db().run(std::move(record));
      (void)failed;
      co_return text(409, refused);
    }
    token = std::move(*read);
  }
  const std::string detail = "retried server " + std::to_string(id) + " from " + call.peer.ip;
  // Written only once the claim and the token are both in hand, so a retry refused above is not
  // audited as one that started.
  co_await call.web.state().db().run([&detail, now](Store& store) {
    audit_quietly(store, "admin_server_retry", detail, now);
    return true;
  });
  log::info(kServersTarget, "admin panel retried a provisioning run",
            {{"admin_session", call.session.expires_at}, {"server", id}});
  co_return co_await start_creation(call, command, id, std::move(server), std::move(token), std::move(*gate));
}

// Needs a recorded container but, unlike `destroy_server`, does not ask whether the panel created
// the row, so a server added by hand can be restarted too.
asio::awaitable<Response> restart_server(const Call& call) {
  auto command = provision_command(call.web);
  if (!command) {
    co_return std::move(command.error());
  }
  auto row = co_await server_or_404(call.web, call.id);
  if (!row) {
    co_return std::move(row.error());
  }
  if (row->ctid == 0) {
    co_return text(409, "this row has no container recorded, so there is nothing to restart");
  }
  if (in_flight(*row)) {
    co_return text(409, kRowInFlight);
  }
  auto gate = call.web.provision_gate().try_enter();
  if (!gate) {
    co_return text(409, kAnotherRun);
  }
  // The claim below gives the row the status `restarting`, so the status it should have afterwards
  // is worked out here and carried along in the target. A row that was `failed` settles as
  // `ready`, and one that was `ready` stays `ready`.
  const std::string settle_status = row->status == "failed" ? "ready" : row->status;
  const std::string detail =
      "restarted container " + std::to_string(row->ctid) + " of " + row->name + " from " + call.peer.ip;
  // No subdomain is passed, so the claim leaves the row's name as it is.
  auto refused = co_await claim_row(call, row->id, "restarting", std::nullopt, "admin_server_restart", detail);
  if (refused) {
    co_return std::move(*refused);
  }
  ActionTarget target{row->name, row->ip, row->subdomain, settle_status, "", row->ctid};
  co_return co_await start_action(call, std::move(*command), row->id, std::move(target), LifecycleAction::restart,
                                  std::move(*gate));
}

// Refuses in order of cost: the row's own state, then the typed confirmation, then the gate. Only
// after that does it take down the public name, claim the row and start the run that destroys the
// container.
asio::awaitable<Response> destroy_server(const Call& call) {
  auto command = provision_command(call.web);
  if (!command) {
    co_return std::move(command.error());
  }
  auto row = co_await server_or_404(call.web, call.id);
  if (!row) {
    co_return std::move(row.error());
  }
  if (!row->created_by_panel) {
    co_return text(409, "this row was added by hand; remove it from the registry instead");
  }
  if (row->ctid == 0) {
    co_return text(409, "this row has no container recorded, so there is nothing to destroy");
  }
  if (in_flight(*row)) {
    co_return text(409, kRowInFlight);
  }
  auto confirm = json_str(call.body, "confirm");
  if (!confirm) {
    co_return text(400, confirm.error());
  }
  if (!*confirm) {
    co_return text(400, "type the server's name to confirm");
  }
  // `confirm` is an optional inside a result, hence the two stars. Only the typed text is trimmed
  // and the rest must match exactly: for a server named `alpha`, ` alpha ` passes and `Alpha` does
  // not.
  if (trim(**confirm) != row->name) {
    co_return text(400, "the confirmation does not match this server's name");
  }
  // Must come before the public name is removed, because a creation run publishes its name while
  // still holding this gate and the two would otherwise overlap.
  auto gate = call.web.provision_gate().try_enter();
  if (!gate) {
    co_return text(409, kAnotherRun);
  }
  // Holds what removing the public name reported. It travels with the target and is added to the
  // error text if the container then cannot be destroyed.
  std::string note;
  if (row->is_public) {
    auto removed = co_await remove_public_name(call, *row);
    if (!removed) {
      co_return std::move(removed.error());
    }
    note = std::move(*removed);
  }
  const std::string detail =
      "destroying container " + std::to_string(row->ctid) + " of " + row->name + " from " + call.peer.ip;
  auto refused = co_await claim_row(call, row->id, "destroying", std::nullopt, "admin_server_destroying", detail);
  if (refused) {
    co_return std::move(*refused);
  }
  // A public row's name is gone by now: should the container stay, the row must not claim to be public.
  const std::string settle_status = row->is_public ? "failed" : row->status;
  // The settle status matters only if the run fails, since a successful destroy removes the row. A
  // public `ready` row would then end as `failed`, and one that is not public would go back to
  // `ready`.
  ActionTarget target{row->name, row->ip, row->subdomain, settle_status, std::move(note), row->ctid};
  co_return co_await start_action(call, std::move(*command), row->id, std::move(target), LifecycleAction::destroy,
                                  std::move(*gate));
}

// Owns `run` by value, so the state, the token and the gate guard live in this coroutine's frame
// until it finishes. Store errors are logged and do not stop it, because the container already
// exists by then.
asio::awaitable<void> run_and_record(CreationRun run) {
  Decided<Built> decided = co_await decide_creation(run);
  auto& db = run.state->db();
  const std::int64_t id = run.id;
  if (decided.success) {
    const Built built = *decided.success;
    // Each store call is named first: g++ 12 destroys a temporary inside a co_await expression twice.
    auto start = [id, built](Store& store) {
      return store.admin().admin_server_started(id, built.ctid, built.ip, built.ip, built.control_port,
                                                built.fingerprint, built.server_id, now_ms());
    };
    auto started = co_await db.run(std::move(start));
    warn_unless(started, "could not record the new server", id);
    // The log is copied into its own job and not moved, because the publication below needs it
    // again.
    auto log_it = [id, log = decided.log](Store& store) { return store.admin().admin_server_log(id, log, now_ms()); };
    auto logged = co_await db.run(std::move(log_it));
    warn_unless(logged, "could not record the run's log", id);
    log::info(kProvisionTarget, "the provisioning run created a server",
              {{"server", id}, {"ctid", built.ctid}, {"ip", built.ip}});
    // Still holding the gate: the row stays `ready` until the publication ends it.
    if (run.server.is_public && run.token) {
      Publication publication{run.server.subdomain, built.ip, decided.log, id, built.control_port};
      // Awaited here and not spawned, which keeps the guard, the state and the token in this frame
      // alive for as long as the publication works.
      co_await publication_outcome(run.state, run.cloudflare, *run.token, std::move(publication),
                                   run.provider_deadline);
    }
    co_return;
  }
  log::warn(kProvisionTarget, "the provisioning run stopped", {{"server", id}, {"error", decided.error}});
  auto record = [id, error = decided.error, log = decided.log](Store& store) {
    // The time is taken inside the job, so the row shows when the failure was recorded and not
    // when the run began, which may be much earlier.
    return store.admin().admin_server_failed(id, error, log, now_ms());
  };
  auto failed = co_await db.run(std::move(record));
  warn_unless(failed, "could not record the failure", id);
}

// Ends in one of three ways: a finished restart settles the row, a finished destroy removes it,
// and a failure of either settles it with the error text.
asio::awaitable<void> run_action_and_record(ActionRun run) {
  Decided<bool> decided = co_await decide_action(run);
  auto& db = run.state->db();
  const std::int64_t id = run.id;
  const std::uint32_t ctid = run.target.ctid;
  if (decided.success && run.action == LifecycleAction::restart) {
    // Each store call is named first: g++ 12 destroys a temporary inside a co_await expression twice.
    auto settle = [id, status = run.target.settle_status, log = decided.log](Store& store) {
      return store.admin().admin_server_settle(id, status, "", log, now_ms());
    };
    auto settled = co_await db.run(std::move(settle));
    warn_unless(settled, "could not record the restart", id);
    log::info(kProvisionTarget, "admin panel restarted a container", {{"server", id}, {"ctid", ctid}});
    co_return;
  }
  // The restart case has returned above, so success here is taken to mean a destroy. A new
  // `LifecycleAction` without a branch of its own would land here and have its row removed.
  if (decided.success) {
    const std::string detail = "destroyed container " + std::to_string(ctid) + " of " + run.target.name;
    // The container is already destroyed at this point, so the audit entry is written whatever the
    // removal returns. The removal's result is still handed back, so that a failure gets logged.
    auto remove = [id, detail](Store& store) {
      auto gone = store.admin().admin_server_remove(id);
      audit_quietly(store, "admin_server_destroy", detail, now_ms());
      return gone;
    };
    auto removed = co_await db.run(std::move(remove));
    warn_unless(removed, "could not remove the row", id);
    log::info(kProvisionTarget, "admin panel destroyed a container", {{"server", id}, {"ctid", ctid}});
    co_return;
  }
  // Joins the note from the public name's removal to the error: `timed out` with the note `name
  // removed` becomes `timed out; name removed`. Without a note the error stands alone.
  const std::string error = run.target.note.empty() ? decided.error : decided.error + "; " + run.target.note;
  log::warn(kProvisionTarget, "a lifecycle run stopped",
            {{"server", id}, {"action", std::string(action_text(run.action))}, {"error", error}});
  // Replaces the `restarting` or `destroying` status set by the claim with the one the route
  // chose, and keeps the error and the log beside it.
  auto settle = [id, status = run.target.settle_status, error, log = decided.log](Store& store) {
    return store.admin().admin_server_settle(id, status, error, log, now_ms());
  };
  auto settled = co_await db.run(std::move(settle));
  warn_unless(settled, "could not record the failure", id);
}

}  // namespace harbek::server::admin_web
