/*
 * Runs the gperftools CPU profiler either into a named file until told to stop or into a temporary
 * file for one HTTP request, and also answers heap and command-line requests. The profiler is
 * process-wide, so both routes share one flag, and an HTTP profile request is refused while it is
 * set. A stop signal crosses into ordinary code through a pipe: the handler writes one byte, and a
 * waiting thread stops the profile, runs the hooks and ends the process.
 */
#include "agent/profiling.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/heap.h"
#include "agent/signals.h"
#include "base/log.h"
#include "base/rotating_file.h"

namespace tollgate::agent {

namespace log = base::log;
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

std::atomic<bool> cpu_profiling{false};
int signal_pipe[2] = {-1, -1};

// Only write() is called here because it is async-signal-safe. Logging or stopping the profiler
// could block on a lock the interrupted thread holds.
void onProfileStopSignal(int) {
  char b = 1;
  (void)!::write(signal_pipe[1], &b, 1);
}

// Reads to end of file instead of asking for a size, since files under /proc report size 0. A file
// that cannot be opened gives an empty string.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Returns the status and body for one profiling request.
std::pair<http::status, std::string> serve(std::string_view target) {
  // Without a '?' the whole target is the path. "/debug/pprof/profile?seconds=5" splits into
  // "/debug/pprof/profile" and "seconds=5".
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query =
      target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1);
  if (path == "/debug/pprof/" || path == "/debug/pprof") {
    return {http::status::ok, "/debug/pprof/\n\nprofiles:\ncmdline\nheap\nprofile?seconds=N\n"};
  }
  if (path == "/debug/pprof/cmdline") return {http::status::ok, readFile("/proc/self/cmdline")};
  if (path == "/debug/pprof/heap") return {http::status::ok, AllocatorReport()};
  if (path == "/debug/pprof/profile") {
    int seconds = 30;
    if (auto at = query.find("seconds="); at != std::string_view::npos) {
      // The 8 skips "seconds=". atoi stops at the first non-digit, so "5&x=1" gives 5, while "abc"
      // gives 0 and falls back to 30.
      seconds = std::atoi(std::string(query.substr(at + 8)).c_str());
      if (seconds <= 0) seconds = 30;
    }
    bool expected = false;
    // Tests and claims the flag in one atomic step, so two callers cannot both see it free.
    if (!cpu_profiling.compare_exchange_strong(expected, true)) {
      return {http::status::internal_server_error,
              "Could not enable CPU profiling: profiling already enabled\n"};
    }
    char tmpl[] = "/tmp/tollgate-cpu-XXXXXX";
    // mkstemp replaces the X's in place and creates the file. Only the name is needed afterwards,
    // because the profiler opens the file by path.
    int fd = ::mkstemp(tmpl);
    if (fd < 0) {
      cpu_profiling = false;
      return {http::status::internal_server_error, std::strerror(errno)};
    }
    ::close(fd);
    ProfilerStart(tmpl);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProfilerStop();
    cpu_profiling = false;
    // Read only after ProfilerStop, which writes out the samples still in memory.
    std::string body = readFile(tmpl);
    ::unlink(tmpl);
    return {http::status::ok, std::move(body)};
  }
  return {http::status::not_found, "404 page not found\n"};
}

void runEndpoint(uint16_t port) {
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acceptor(io);
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    base::PlainLog().Printf("listen tcp 127.0.0.1:{}: {}", port, ec.message());
    return;
  }
  for (;;) {
    asio::ip::tcp::socket sock(io);
    acceptor.accept(sock, ec);
    if (ec) {
      base::PlainLog().Printf("accept tcp 127.0.0.1:{}: {}", port, ec.message());
      return;
    }
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    // A failed read costs only this connection: the socket closes as it leaves scope.
    if (ec) continue;
    auto [status, body] = serve(req.target());
    http::response<http::string_body> resp(status, req.version());
    resp.set(http::field::content_type, "text/plain; charset=utf-8");
    resp.body() = std::move(body);
    resp.prepare_payload();
    http::write(sock, resp, ec);
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }
}

}  // namespace

base::Status StartCPUProfile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Failf("open {}: {}", path, std::strerror(errno));
  ::close(fd);
  cpu_profiling = true;
  if (ProfilerStart(path.c_str()) == 0) {
    cpu_profiling = false;
    return base::Failf("could not start CPU profiling into {}", path);
  }
  return {};
}

void StopCPUProfile() {
  ProfilerStop();
  cpu_profiling = false;
}

void StopCPUProfileOnSignal() {
  // The pipe comes before the handlers, which write to it. If it cannot be made, both signals keep
  // their current action.
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onProfileStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([] {
    char b;
    while (::read(signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    // The profile is finished first because _Exit runs no destructors or exit handlers that could
    // still save it.
    StopCPUProfile();
    RunStopSignalHooks();
    log::Info("stopping CPU profiling");
    log::Error("{}", 1);
    std::_Exit(1);
  }).detach();
}

void StartProfilingEndpoint(uint16_t port) {
  std::thread([port] { runEndpoint(port); }).detach();
}

}  // namespace tollgate::agent
