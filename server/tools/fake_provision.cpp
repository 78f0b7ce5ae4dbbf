// fake-provision: a stand-in for the operator's provisioning command, for the panel's tests and benchmarks.
//
//   fake-provision STATE_DIR
//
// It reads one request on standard input. A creation writes a configuration with the request's passwords,
// starts `harbek-server run` on it in a session of its own (so it leaves the command's process group), waits
// until it answers, and reports it; a restart stops that server and starts it again; a destroy kills it and
// removes its directory. STATE_DIR keeps a container counter, one directory per container and, under pids/,
// one file per process anything here started, so a test can end them all.
//
// How a run misbehaves is chosen by variables written into the command line itself:
//   FAKE_PROVISION_SLEEP=S          sleep S seconds first
//   FAKE_PROVISION_SLEEPING_CHILD=S start a child in the command's group that sleeps S seconds
//   FAKE_PROVISION_LINGER=S         start a child that keeps standard output open for S seconds
//   FAKE_PROVISION_FLOOD=N          N bytes on standard output before the report
//   FAKE_PROVISION_STDERR=TEXT      TEXT on standard error; "invalid" writes bytes that are not UTF-8
//   FAKE_PROVISION_REPORT=KIND      ok (the default), fail, none, other (about another container), pretty
//   FAKE_PROVISION_ERROR=TEXT       the error of a failing report
//   FAKE_PROVISION_FAIL_FIRST=1     the first run against STATE_DIR fails with a report, the later ones do not
//   FAKE_PROVISION_EXIT=N           the exit code, with whatever report the above chose

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "cli/setup.h"
#include "config/config.h"
#include "net/https_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace harbek::server;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

long env_number(const char* name, long otherwise) {
  const auto value = env(name);
  return value ? std::strtol(value->c_str(), nullptr, 10) : otherwise;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void record_pid(const fs::path& state, pid_t pid) {
  fs::create_directories(state / "pids");
  write_text(state / "pids" / std::to_string(pid), "");
}

// Starts `argv` with the given standard output and error; a new session when `own_session`.
pid_t start(std::vector<std::string> argv, int out_fd, int err_fd, bool own_session) {
  std::vector<char*> args;
  for (auto& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_session) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Gone, or a zombie nobody has reaped yet.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) {
    return true;
  }
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

void forget_pid(const fs::path& state, pid_t pid) {
  std::error_code ignored;
  fs::remove(state / "pids" / std::to_string(pid), ignored);
}

void end_process(pid_t pid, int signal) {
  ::kill(pid, signal);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!gone(pid) && std::chrono::steady_clock::now() < give_up) {
    // A child of ours is reaped here; any other is reaped by whoever inherited it.
    ::waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!gone(pid)) {
    ::kill(pid, SIGKILL);
  }
}

std::uint16_t free_port(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return 0;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string server_exe() {
  if (auto given = env("HARBEK_SERVER_EXE")) {
    return *given;
  }
  return HARBEK_SERVER_EXE;
}

// GET of a path on the managed server: its body on a 200, none otherwise.
std::optional<std::string> fetch(std::uint16_t port, const std::string& path) {
  boost::asio::io_context io;
  std::optional<std::string> body;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto client = net::HttpsClient::create({std::chrono::seconds(5), net::Trust::any_certificate()});
        if (!client) {
          co_return;
        }
        net::HttpRequest request;
        request.url = "https://127.0.0.1:" + std::to_string(port) + path;
        auto reply = co_await client->send(std::move(request));
        if (reply && reply->head.status == 200) {
          body = std::string(reply->body.begin(), reply->body.end());
        }
      },
      [](std::exception_ptr) {});
  io.run();
  return body;
}

// Starts the container's server and waits until it answers; its pid, or none.
std::optional<pid_t> launch(const fs::path& state, const fs::path& container, std::uint16_t port) {
  const int out = ::open((container / "server.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int err = ::open((container / "server.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const pid_t pid = start({server_exe(), "--config", (container / "harbek.toml").string(), "run"}, out, err, true);
  ::close(out);
  ::close(err);
  if (pid <= 0) {
    return std::nullopt;
  }
  record_pid(state, pid);
  write_text(container / "pid", std::to_string(pid));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (fetch(port, "/health")) {
      return pid;
    }
    if (gone(pid)) {
      ::waitpid(pid, nullptr, WNOHANG);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  end_process(pid, SIGKILL);
  return std::nullopt;
}

fs::path container_dir(const fs::path& state, std::uint64_t ctid) { return state / ("ct" + std::to_string(ctid)); }

json failed(const std::string& error) { return json{{"ok", false}, {"error", error}}; }

json create(const fs::path& state, const json& request) {
  std::uint64_t ctid = 101;
  if (auto counter = read_text(state / "next_ctid"); !counter.empty()) {
    ctid = std::stoull(counter);
  }
  write_text(state / "next_ctid", std::to_string(ctid + 1));
  const fs::path container = container_dir(state, ctid);
  fs::create_directories(container);
  write_text(container / "request.json", request.dump());

  Config config = Config::defaults();
  config.name = request.value("name", "Managed");
  config.bind = "127.0.0.1";
  config.control_port = free_port(SOCK_STREAM);
  config.media_port = free_port(SOCK_DGRAM);
  config.voice_port = config.media_port;
  config.data_dir = (container / "data").string();
  config.client_dir = (container / "client").string();
  if (!config.set_join_password(request.value("join_password", ""), argon2_verifier) ||
      !config.set_admin_password(request.value("admin_password", ""), argon2_verifier)) {
    return failed("the passwords could not be set");
  }
  if (auto saved = config.save(container / "harbek.toml"); !saved) {
    return failed("the configuration could not be written: " + saved.error().message());
  }
  write_text(container / "port", std::to_string(config.control_port));
  if (!launch(state, container, config.control_port)) {
    return failed("the server of container " + std::to_string(ctid) + " did not start");
  }
  const json info = json::parse(fetch(config.control_port, "/api/info").value_or("{}"), nullptr, false);
  json report{{"ok", true}, {"ctid", ctid}, {"ip", "127.0.0.1"}, {"control_port", config.control_port}};
  if (info.is_object()) {
    report["server_id"] = info.value("server_id", "");
    report["fingerprint"] = info.value("certificate_fingerprint", "");
  }
  return report;
}

std::optional<pid_t> running_pid(const fs::path& container) {
  const std::string text = read_text(container / "pid");
  if (text.empty()) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(text));
}

json lifecycle(const fs::path& state, const std::string& action, std::uint64_t ctid) {
  const fs::path container = container_dir(state, ctid);
  if (!fs::exists(container)) {
    return failed("there is no container " + std::to_string(ctid));
  }
  if (auto pid = running_pid(container)) {
    end_process(*pid, action == "restart" ? SIGTERM : SIGKILL);
    forget_pid(state, *pid);
  }
  if (action == "destroy") {
    std::error_code ignored;
    fs::remove_all(container, ignored);
    return json{{"ok", true}, {"ctid", ctid}};
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(read_text(container / "port")));
  if (!launch(state, container, port)) {
    return failed("the server of container " + std::to_string(ctid) + " did not start again");
  }
  return json{{"ok", true}, {"ctid", ctid}};
}

void write_stdout(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

int run(const fs::path& state) {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const json request = json::parse(input, nullptr, false);

  if (const long seconds = env_number("FAKE_PROVISION_SLEEPING_CHILD", 0); seconds > 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    record_pid(state, start({"sleep", std::to_string(seconds)}, null, null, false));
    ::close(null);
  }
  if (const long seconds = env_number("FAKE_PROVISION_LINGER", 0); seconds > 0) {
    record_pid(state, start({"sleep", std::to_string(seconds)}, 1, 2, false));
  }
  if (const long seconds = env_number("FAKE_PROVISION_SLEEP", 0); seconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  if (const auto text = env("FAKE_PROVISION_STDERR")) {
    std::cerr << (*text == "invalid" ? std::string("before \xff\xfe after") : *text) << "\n" << std::flush;
  }
  if (const long bytes = env_number("FAKE_PROVISION_FLOOD", 0); bytes > 0) {
    std::string line(99, 'x');
    line.push_back('\n');
    std::string flood;
    for (long left = bytes; left > 0; left -= static_cast<long>(line.size())) {
      flood += line.substr(0, static_cast<std::size_t>(std::min<long>(left, static_cast<long>(line.size()))));
    }
    write_stdout(flood);
  }

  std::string kind = env("FAKE_PROVISION_REPORT").value_or("ok");
  if (env_number("FAKE_PROVISION_FAIL_FIRST", 0) == 1 && !fs::exists(state / "failed_once")) {
    write_text(state / "failed_once", "");
    kind = "fail";
  }
  json report;
  if (kind == "none") {
    // Nothing is done and nothing is said.
  } else if (kind == "fail") {
    report = failed(env("FAKE_PROVISION_ERROR").value_or("the fake could not make that container"));
  } else if (!request.is_object()) {
    report = failed("the request was not a JSON object");
  } else if (request.contains("action")) {
    const auto ctid = request.value("ctid", std::uint64_t{0});
    report = lifecycle(state, request.value("action", ""), ctid);
    if (kind == "other") {
      report["ctid"] = ctid + 1;
    }
  } else {
    report = create(state, request);
    if (kind == "other") {
      report["ctid"] = report.value("ctid", std::uint64_t{0}) + 1000;
    }
  }
  if (kind != "none") {
    // A pretty report stands alone; a compact one is the last line after some chatter.
    write_stdout(kind == "pretty" ? report.dump(2) + "\n" : "fake-provision: done\n" + report.dump() + "\n");
  }
  return static_cast<int>(env_number("FAKE_PROVISION_EXIT", 0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fake-provision STATE_DIR\n";
    return 2;
  }
  const fs::path state = argv[1];
  fs::create_directories(state);
  // Until it ends, so that a test whose hub stopped in the middle of a run can end it too.
  record_pid(state, ::getpid());
  const int code = run(state);
  forget_pid(state, ::getpid());
  return code;
}
