#pragma once

// Attachment transfer over the control connection: an upload in sequential chunks, checked against its
// declared size and SHA-256 before it may be named in a message, and downloads piece by piece. The blobs
// are ciphertext the clients made; the server checks sizes, digests and who may read, never the bytes.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "frame/frames_messages.h"
#include "frame/types.h"

namespace harbek::server {

class ServerState;
class Session;

namespace handlers {

// The refusals of the attachment frames, answered as ATTACH_FAIL.
enum class AttachFailCode : std::uint64_t {
  wrong_size = 1,
  no_room = 2,
  file_failed = 3,
  digest_mismatch = 4,
  not_member = 5,
  no_such_attachment = 6,
  incomplete = 7,
  wrong_offset = 8,
  fetching = 9,
  refused_by_peer = 10,
  expired = 11,
};

// ATTACH_FAIL to the session; a refusal of an ATTACH_BEGIN, which has no id yet, names 16 zero bytes.
void attach_fail(Session& session, const core::Bytes16& id, AttachFailCode code, std::string detail);

// Drops an upload: its file and its row. Failures of either are ignored.
boost::asio::awaitable<void> attach_discard(ServerState& state, const core::Bytes16& id);

boost::asio::awaitable<Result<void>> handle_attach_begin(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::AttachBegin& frame);

// Nothing is answered when the chunk is taken.
boost::asio::awaitable<Result<void>> handle_attach_chunk(ServerState& state, const std::shared_ptr<Session>& session,
                                                         core::AttachChunk frame);

boost::asio::awaitable<Result<void>> handle_attach_end(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::AttachEnd& frame);

boost::asio::awaitable<Result<void>> handle_attach_get(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::AttachGet& frame);

}  // namespace handlers
}  // namespace harbek::server
