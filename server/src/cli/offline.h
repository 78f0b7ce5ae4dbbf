#pragma once

#include <filesystem>
#include <iosfwd>

#include "cli/cli.h"
#include "config/config.h"
#include "error.h"
#include "cli/setup.h"

// The operator's commands that work on a server's files without starting it.
namespace harbek::server {

Result<void> run_fingerprint(const std::filesystem::path& config_path, const FingerprintArgs& args,
                             std::ostream& out);
Result<void> run_admin_invite(const std::filesystem::path& config_path, const AdminInviteArgs& args,
                              std::ostream& out);
Result<void> run_admin_passwd(const std::filesystem::path& config_path, const AdminPasswdArgs& args,
                              Terminal& terminal, const DeriveVerifier& derive);
Result<void> run_news(const std::filesystem::path& config_path, const NewsArgs& args, std::ostream& out);

// fingerprint, admin-invite, admin-passwd or news; any other command is a caller's bug.
Result<void> run_offline(const std::filesystem::path& config_path, const Command& command, Terminal& terminal,
                         const DeriveVerifier& derive);

}  // namespace harbek::server
