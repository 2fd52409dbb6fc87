#include "support/standin_process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "support/time_scale.hpp"

#ifndef KD_STANDIN_DIR
#error "KD_STANDIN_DIR must name tools/cloud-standin"
#endif

extern char** environ;

namespace kd::testing {

namespace fs = std::filesystem;

namespace {

// Tries the PATH entries in order: "/a:/b" checks /a/node, then /b/node. The last entry has no
// colon, so substr takes the whole rest and the loop ends after it.
std::optional<fs::path> find_node() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// libcurl may deliver a reply in several pieces, so each is appended; returning less than the size
// given would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<std::unique_ptr<StandinProcess>> StandinProcess::start(Options options) {
  const fs::path dir = KD_STANDIN_DIR;
  if (!fs::exists(dir / "node_modules" / "tsx")) {
    return fail("the stand-in's packages are missing: run `npm ci` in " + dir.string() + " (scripts/setup does)");
  }
  auto node = find_node();
  if (!node) return fail("node is not on PATH");

  std::unique_ptr<StandinProcess> p(new StandinProcess());
  const fs::path port_file = p->dir_.path() / "port";

  std::vector<std::string> args = {node->string(), "--import", "tsx", "src/main.ts", "--port-file", port_file.string(),
                                    "--exit-on-stdin-close", "--max-lifetime", std::to_string(options.max_lifetime)};
  if (options.tls) {
    args.push_back("--tls-dir");
    args.push_back((p->dir_.path() / "tls").string());
    p->ca_file_ = p->dir_.path() / "tls" / "ca.pem";
  }
  // These pointers refer into args, which must stay unchanged until exec; the array is built
  // before the fork because the child must not allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec drops both pipe ends at exec, while the dup2 copy on descriptor 0 survives. If
  // the child kept the write end, it would never see its input close.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail("pipe failed");
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(in[0], 0);
    if (devnull >= 0) ::dup2(devnull, 1);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(in[0]);
  if (devnull >= 0) ::close(devnull);
  p->pid_ = pid;
  p->stdin_fd_ = in[1];

  const auto limit = kd::test_support::bound(std::chrono::seconds(30));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Already reaped; the number may be reused, so the destructor must not signal it.
      p->pid_ = -1;
      return fail("the stand-in exited before it listened");
    }
    // Opened afresh on each pass: a missing or empty file, or a port of 0, just means another
    // wait.
    std::ifstream file(port_file);
    int port = 0;
    if (file >> port && port > 0) {
      p->port_ = port;
      p->url_ = std::string(options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
      return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("the stand-in did not start within " + std::to_string(limit.count() / 1000) + " s");
}

// Closing the input and SIGTERM ask for an exit; after three seconds SIGKILL forces it. Either way
// waitpid collects the child, so no zombie stays.
StandinProcess::~StandinProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

Result<json::Value> StandinProcess::control(std::string_view method, std::string_view path,
                                            const std::optional<json::Value>& body) const {
  CURL* h = curl_easy_init();
  if (h == nullptr) return fail("curl_easy_init failed");
  std::string url = url_ + "/__standin/" + std::string(path);
  std::string method_text(method);
  std::string payload = body ? json::to_compact(*body) : std::string();
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  if (ca_file_) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_->c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    // libcurl keeps only the pointer, so payload must live until the transfer ends; this option
    // implies POST, but the custom method set above is what gets sent.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return fail(std::string("control call failed: ") + curl_easy_strerror(rc));
  if (status != 200) return fail("control call " + std::string(path) + " answered " + std::to_string(status) + ": " + reply);
  auto parsed = json::parse(reply);
  if (!parsed) return fail("control reply is not JSON: " + reply);
  return std::move(*parsed);
}

// Records a non-fatal failure, so the caller goes on with a default-constructed value.
json::Value StandinProcess::must(std::string_view method, std::string_view path,
                                 const std::optional<json::Value>& body) const {
  auto r = control(method, path, body);
  if (!r) {
    ADD_FAILURE() << r.error();
    return json::Value();
  }
  return std::move(*r);
}

}  // namespace kd::testing
