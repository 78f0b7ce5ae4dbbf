#include "mail/trust_roots.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <system_error>

#include "config/files.h"
#include "config/text.h"
#include "utf8.h"

namespace harbek::server::mail {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The certificate of one PEM block, from its BEGIN line to the end of its END line; null when it does not
// decode.
X509* decode_block(std::string_view block) {
  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (bio == nullptr) {
    return nullptr;
  }
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Each certificate block is cut out on its own and decoded alone, so one that is malformed costs only
// itself; text between blocks (comments, other items) is never looked at.
std::size_t add_certificates(X509_STORE* store, std::string_view pem) {
  std::size_t added = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t begin = pem.find(kBegin, at);
    if (begin == std::string_view::npos) {
      break;
    }
    const std::size_t end = pem.find(kEnd, begin + kBegin.size());
    if (end == std::string_view::npos) {
      break;
    }
    // A block that never ends is passed over without taking the next one with it.
    if (const std::size_t next = pem.find(kBegin, begin + kBegin.size()); next < end) {
      at = next;
      continue;
    }
    at = end + kEnd.size();
    X509* cert = decode_block(pem.substr(begin, at - begin));
    if (cert != nullptr && X509_STORE_add_cert(store, cert) == 1) {
      ++added;
    }
    X509_free(cert);
  }
  // A block that failed to decode leaves its reasons queued; they belong to nobody.
  ERR_clear_error();
  return added;
}

std::string bundle_list(std::span<const std::string_view> bundles) {
  std::string out = "[";
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    out += (i == 0 ? "" : ", ") + quote_text(bundles[i]);
  }
  return out + "]";
}

}  // namespace

RootStore roots_from(const std::filesystem::path& path) {
  // A regular file of at most 1 MiB: a bundle of every public authority is a few hundred KiB.
  const auto text = files::read_text(path);
  if (!text) {
    return nullptr;
  }
  RootStore store(X509_STORE_new(), X509_STORE_free);
  if (!store || add_certificates(store.get(), *text) == 0) {
    return nullptr;
  }
  return store;
}

RootStore RootsCache::roots(const std::filesystem::path& path) {
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(path, failed);
  const auto modified = failed ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(path, failed);
  if (failed) {
    return nullptr;
  }
  const std::string key = path.string();
  {
    MutexLock lock(mutex_);
    const auto found = entries_.find(key);
    if (found != entries_.end() && found->second.size == size && found->second.modified == modified) {
      return found->second.roots;
    }
  }
  // Read outside the lock; a file that changes meanwhile differs from its entry next time and is read again.
  RootStore roots = roots_from(path);
  MutexLock lock(mutex_);
  entries_[key] = Entry{size, modified, roots};
  return roots;
}

RootsPlaces RootsPlaces::from_environment() {
  RootsPlaces places;
  const std::string name(kRootsVariable);
  if (const char* value = std::getenv(name.c_str()); value != nullptr && core::utf8::valid(value)) {
    places.variable = std::string(value);
  }
  return places;
}

Result<RootStore> relay_roots(const RootsPlaces& places, RootsCache* cache) {
  const auto read = [cache](const std::filesystem::path& path) {
    return cache != nullptr ? cache->roots(path) : roots_from(path);
  };
  RootStore found;
  if (places.variable) {
    found = read(*places.variable);
  } else {
    for (const std::string_view bundle : places.bundles) {
      if ((found = read(std::filesystem::path(bundle)))) {
        break;
      }
    }
  }
  if (!found) {
    return fail("no system certificate bundle found in " + bundle_list(places.bundles) +
                ", so TLS to the mail relay cannot be verified");
  }
  return found;
}

Result<net::TlsClient> relay_tls_client(RootsCache* cache) {
  auto roots = HARBEK_TRY(relay_roots(RootsPlaces::from_environment(), cache));
  return net::TlsClient::create(net::Trust::of_authorities(std::move(roots)));
}

}  // namespace harbek::server::mail
