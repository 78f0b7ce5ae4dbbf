#pragma once

#include <string>
#include <string_view>

#include "error.h"

// A certificate authority made on the spot and the leaves it signs, for TLS between this process's own
// ends on loopback: the loopback mail relay presents a leaf, and the server trusts the authority alone.
namespace harbek::server::selftest {

struct IssuedPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestAuthority {
 public:
  // A fresh P-256 key and a self-signed authority certificate named `name`, valid for a day either side
  // of now.
  static Result<TestAuthority> create(std::string_view name);

  const std::string& cert_pem() const { return self_.cert_pem; }

  // A leaf for `subject`: an IP address literal becomes an IP alternative name, anything else a DNS name.
  Result<IssuedPair> issue(std::string_view subject) const;

 private:
  explicit TestAuthority(IssuedPair self) : self_(std::move(self)) {}

  IssuedPair self_;
};

}  // namespace harbek::server::selftest
