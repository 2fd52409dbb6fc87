#pragma once
// Test helpers for the page-facing services: update signing keys made in the test, an HTTPS server
// on 127.0.0.1 with a certificate made in the test, and ELF-looking packages.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_files.hpp"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_ctx_st SSL_CTX;

namespace kd::test {

using test_support::TempDir;

// An Ed25519 key pair in minisign's forms.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The configured key line (base64 of the two-line key text).
  std::string public_line() const;
  // The feed's signature text of `bytes`: "ED" (prehashed) or "Ed".
  std::string sign(std::string_view bytes, bool prehashed = true,
                   std::string trusted_comment = "timestamp:1700000000\tfile:kelpdawn") const;
  // Raw parts, for building damaged signatures.
  std::string raw_sign(std::string_view message) const;
  const std::string& key_id() const { return id_; }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string id_;
};

std::string b64(std::string_view bytes);
std::string blake2b(std::string_view bytes);

// A file that passes for a 64-bit x86-64 Linux program, `size` bytes long.
std::string elf_package(std::size_t size);

struct HttpAnswer {
  int status = 200;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool omit_length = false;  // no Content-Length; the connection close ends the body
};

// HTTPS on 127.0.0.1 with a self-signed certificate for the address 127.0.0.1, written to
// `ca_file()` for the client to trust. One thread per connection; every request's path recorded.
class TlsServer {
 public:
  using Handler = std::function<HttpAnswer(const std::string& path)>;
  explicit TlsServer(Handler handler);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string url(const std::string& path) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::vector<std::string> paths() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  TempDir folder_;
  std::filesystem::path ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kd::test
