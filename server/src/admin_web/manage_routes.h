#pragma once

#include <boost/asio/awaitable.hpp>

#include "admin_web/response.h"

// The management page's routes: one read of a managed server, and its nine kinds of change.
namespace harbek::server::admin_web {

struct Call;

// GET /api/admin/servers/{id}/manage
boost::asio::awaitable<Response> manage_read(const Call& call);

// The changes, each recorded in the audit log before the managed server is asked.
boost::asio::awaitable<Response> manage_channel_create(const Call& call);
boost::asio::awaitable<Response> manage_channel_update(const Call& call);
boost::asio::awaitable<Response> manage_channel_delete(const Call& call);
boost::asio::awaitable<Response> manage_role_create(const Call& call);
boost::asio::awaitable<Response> manage_role_update(const Call& call);
boost::asio::awaitable<Response> manage_role_delete(const Call& call);
boost::asio::awaitable<Response> manage_role_reorder(const Call& call);
boost::asio::awaitable<Response> manage_invite_create(const Call& call);
boost::asio::awaitable<Response> manage_invite_revoke(const Call& call);

}  // namespace harbek::server::admin_web
