#pragma once

// A signed-in panel over a fresh store for the container routes' tests, with the registry rows they start
// from and the rows and audit they leave.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "admin_web_support.h"
#include "store/admin.h"
#include "store/moderation.h"
#include "store/store.h"

namespace harbek::server::testing_support {

class ContainerPanel {
 public:
  ContainerPanel(Config config, admin_web::AdminWeb::Options options)
      : harness_(std::move(config), std::move(options)), cookie_(harness_.sign_in()) {}

  // POST /api/admin/servers{target}.
  admin_web::Response post(const std::string& target, std::string_view body = {}) {
    return harness_.ask_signed("POST", "/api/admin/servers" + target, cookie_, body);
  }

  admin_web::Response get(const std::string& target) {
    return harness_.ask_signed("GET", "/api/admin/servers" + target, cookie_);
  }

  AdminServerRow row(std::int64_t id) {
    auto row = harness_.harness().store().admin().admin_server(id);
    EXPECT_TRUE(row && *row) << "no row " << id;
    return row && *row ? **row : AdminServerRow{};
  }
  bool exists(std::int64_t id) {
    auto row = harness_.harness().store().admin().admin_server(id);
    return row && row->has_value();
  }
  std::size_t rows() {
    return harness_.harness().store().admin().admin_servers().value_or(std::vector<AdminServerRow>{}).size();
  }

  // A panel-made row "Alpha" in `status` with container `ctid` at 10.0.0.7:8443 (none for 0), published at
  // its subdomain when `is_public`.
  std::int64_t seed(const std::string& status, std::uint32_t ctid, bool is_public = false,
                    const std::string& subdomain = "alpha") {
    auto admin = harness_.harness().store().admin();
    const auto id =
        admin.admin_server_pending("Alpha", subdomain, "join-pass", "admin-pass", is_public, 1).value_or(0);
    if (ctid != 0) {
      EXPECT_TRUE(admin.admin_server_started(id, ctid, "10.0.0.7", "10.0.0.7", 8443, "fp", "sid", 2));
    }
    if (is_public) {
      EXPECT_TRUE(admin.admin_server_published(id, subdomain + "." + std::string(kDefaultPublicZone), 443, 3));
    }
    EXPECT_TRUE(admin.admin_server_settle(id, status, "", "old log", 4));
    return id;
  }
  std::int64_t seed_by_hand() {
    return harness_.harness().store().admin().admin_server_add("Manual", "manual.lan", 8443, "", 1).value_or(0);
  }

  // Whether an audit row of `action` says exactly `detail`.
  bool audited(std::string_view action, std::string_view detail) {
    const auto rows = harness_.harness().store().moderation().audit_tail(100).value_or(std::vector<AuditLogRow>{});
    for (const auto& row : rows) {
      if (row.action == action && row.detail.value_or("") == detail) {
        return true;
      }
    }
    return false;
  }

  admin_web::AdminWeb& web() { return harness_.web(); }
  Store& store() { return harness_.harness().store(); }

 private:
  PanelHarness harness_;
  std::string cookie_;
};

}  // namespace harbek::server::testing_support
