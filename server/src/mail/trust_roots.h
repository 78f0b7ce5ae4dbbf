#pragma once

// The certificate authorities TLS to the mail relay trusts: the file HARBEK_SMTP_TLS_ROOTS names, else
// the first system bundle that holds one. Reading a bundle of a hundred and more certificates takes
// milliseconds, so callers run these on a thread that serves no connection.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"
#include "net/tls_client.h"
#include "sync.h"

namespace harbek::server::mail {

using RootStore = std::shared_ptr<x509_store_st>;

inline constexpr std::string_view kRootsVariable = "HARBEK_SMTP_TLS_ROOTS";
inline constexpr std::array<std::string_view, 3> kSystemBundles = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"};

// The certificates of a PEM file in a store of their own; none when the file cannot be read or yields
// no certificate. Blocks that do not decode, and items that are not certificates, are passed over.
RootStore roots_from(const std::filesystem::path& path);

// Keeps what `roots_from` made of each file, read again once its size or modification time changes.
class RootsCache {
 public:
  RootStore roots(const std::filesystem::path& path) HARBEK_EXCLUDES(mutex_);

 private:
  struct Entry {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    RootStore roots;
  };

  Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ HARBEK_GUARDED_BY(mutex_);
};

// Where the roots are looked for: the variable's value (none when unset or not UTF-8: then it counts as
// absent) and the system bundles in their order. A set variable is the only place looked.
struct RootsPlaces {
  std::optional<std::string> variable;
  std::span<const std::string_view> bundles = kSystemBundles;

  // The variable as the environment holds it now, and the system bundles.
  static RootsPlaces from_environment();
};

// The roots from those places, through `cache` when there is one. When none is found the failure lists
// the system bundles, whichever place was looked at.
Result<RootStore> relay_roots(const RootsPlaces& places, RootsCache* cache);

// The TLS client for the relay, its roots read from the environment's places afresh (through `cache`):
// TLS 1.2 and 1.3, the relay's chain checked whole up to those roots and against its name.
Result<net::TlsClient> relay_tls_client(RootsCache* cache);

}  // namespace harbek::server::mail
