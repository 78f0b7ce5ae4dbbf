// One client message through the session loop's intake (size check, admission, decoding, dispatch) on a
// session of a real server state: it never throws, never closes the session, and answers at most twice (an
// unauthenticated channel edit is refused by the channel check and then by dispatch).
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "config/identity.h"
#include "handlers/client_bytes.h"
#include "net/session_loop.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/store.h"

using namespace harbek::server;

namespace {

struct Harness {
  Harness() {
    const auto dir = std::filesystem::temp_directory_path() / ("harbek-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto store = Store::open(dir / "harbek.db", 5000);
    if (!store) {
      std::abort();
    }
    state = ServerState::create(Config::defaults(), ServerIdentity::generate(), std::nullopt, *store).first;
  }
  std::shared_ptr<ServerState> state;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  auto session = std::make_shared<Session>(harness.state->sessions().take_id(), PeerAddress{"127.0.0.1", 1});
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, handlers::handle_client_bytes(*harness.state, session, std::span(data, size), size),
                        [&](std::exception_ptr failure) {
                          if (failure) {
                            std::abort();
                          }
                          done = true;
                        });
  io.run();
  const auto out = session->take_outgoing();
  if (!done || out.size() > 2 || session->closing()) {
    std::abort();
  }
  return 0;
}
