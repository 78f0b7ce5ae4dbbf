#pragma once

// What the tests of the mail relay client share: a test authority with a leaf for each name the loopback
// relay answers to, the authority's file, and the environment variable that points at it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "selftest/mail_sink.h"
#include "selftest/test_authority.h"
#include "temp_dir.h"

namespace harbek::server::testing_support {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << "writing " << path;
}

// Sets (or, with none, unsets) an environment variable for one scope. Only while no other thread runs.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
      saved_ = old;
    }
    set(value);
  }
  ~ScopedEnv() { set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> saved_;
};

// A test authority, leaves for "localhost" and "127.0.0.1", and the authority in a file of its own.
struct RelayPki {
  RelayPki() {
    auto made = selftest::TestAuthority::create("Harbek test authority");
    EXPECT_TRUE(made) << made.error().report();
    authority.emplace(std::move(*made));
    auto by_name = authority->issue("localhost");
    auto by_address = authority->issue("127.0.0.1");
    EXPECT_TRUE(by_name && by_address);
    localhost = *by_name;
    loopback = *by_address;
    roots_file = dir.path() / "roots.pem";
    write_file(roots_file, authority->cert_pem());
  }

  // A sink that speaks TLS with the leaf for `name`.
  selftest::SinkOptions sink(selftest::SinkOptions::Tls tls, bool by_address = true) const {
    selftest::SinkOptions options;
    options.tls = tls;
    options.cert_pem = by_address ? loopback.cert_pem : localhost.cert_pem;
    options.key_pem = by_address ? loopback.key_pem : localhost.key_pem;
    return options;
  }

  TempDir dir;
  std::optional<selftest::TestAuthority> authority;
  selftest::IssuedPair localhost;
  selftest::IssuedPair loopback;
  std::filesystem::path roots_file;
};

}  // namespace harbek::server::testing_support
