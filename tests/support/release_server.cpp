/*
 * Builds what an update test needs at run time: signatures in minisign's format, bytes that look
 * like an ELF program, and a small HTTPS server. The server's constructor makes a certificate,
 * writes it out for clients, listens on a loopback port and starts the accept thread. Each
 * connection then gets a thread that records the path, asks the handler and writes its answer. One
 * mutex guards the recorded paths, and the destructor joins the threads before freeing what they
 * use.
 */
#include "support/release_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/encoding.hpp"

namespace kd::test {

namespace fs = std::filesystem;

std::string b64(std::string_view bytes) { return base64_encode(bytes); }

std::string blake2b(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_blake2b512(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The id is eight random bytes with no link to the key itself; it goes into both the public line
// and each signature so that a verifier can pair them.
SigningKey::SigningKey() {
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key_ == nullptr) throw std::runtime_error("no Ed25519 key");
  id_.resize(8);
  RAND_bytes(reinterpret_cast<unsigned char*>(id_.data()), 8);
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

std::string SigningKey::public_line() const {
  unsigned char raw[32];
  size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(key_, raw, &n);
  std::string key_line = b64("Ed" + id_ + std::string(reinterpret_cast<char*>(raw), n));
  std::string id_hex;
  // The unsigned type matters: 0xA7 gives the digits 10 and 7, "A7", where a signed char would
  // shift to a negative index.
  for (unsigned char c : id_) {
    static const char* digits = "0123456789ABCDEF";
    id_hex += digits[c >> 4];
    id_hex += digits[c & 15];
  }
  return b64("untrusted comment: minisign public key " + id_hex + "\n" + key_line + "\n");
}

std::string SigningKey::raw_sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
  unsigned char sig[64];
  size_t n = sizeof sig;
  EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), n);
}

std::string SigningKey::sign(std::string_view bytes, bool prehashed, std::string trusted_comment) const {
  std::string signature = prehashed ? raw_sign(blake2b(bytes)) : raw_sign(bytes);
  // The second signature covers the 64 signature bytes followed by the comment text without its
  // label, so changing either one breaks it.
  std::string global = raw_sign(signature + trusted_comment);
  std::string text = "untrusted comment: signature from a test key\n" + b64(std::string(prehashed ? "ED" : "Ed") + id_ + signature) +
                     "\ntrusted comment: " + trusted_comment + "\n" + b64(global) + "\n";
  return b64(text);
}

std::string elf_package(std::size_t size) {
  // A smaller size is raised to 64, the length of an ELF64 header, so the header writes below stay
  // in bounds.
  std::string out(std::max<std::size_t>(size, 64), '\0');
  out[0] = '\x7f';
  out[1] = 'E';
  out[2] = 'L';
  out[3] = 'F';
  out[4] = 2;   // 64-bit
  out[5] = 1;   // little-endian
  out[6] = 1;
  out[16] = 3;  // shared object (PIE)
  out[18] = 62; // x86-64
  for (std::size_t i = 64; i < out.size(); ++i) out[i] = static_cast<char>(i * 31 + 7);
  return out;
}

// ---- TLS server -----------------------------------------------------------------------------------

namespace {

struct Cert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

Cert make_certificate() {
  Cert c;
  c.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  c.cert = X509_new();
  X509_set_version(c.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(c.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.cert), 24 * 3600);
  X509_set_pubkey(c.cert, c.key);
  X509_NAME* name = X509_get_subject_name(c.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(c.cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, c.cert, c.cert, nullptr, nullptr, 0);
  // Clients that connect by address check the IP entry of the alternative names; CA:TRUE lets the
  // same certificate serve as the trust anchor.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(c.cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(c.cert, c.key, EVP_sha256());
  return c;
}

}  // namespace

TlsServer::TlsServer(Handler handler) : handler_(std::move(handler)) {
  // A client that gives up mid-reply must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  Cert cert = make_certificate();
  ca_file_ = folder_.path() / "ca.pem";
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  PEM_write_X509(f, cert.cert);
  std::fclose(f);
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, cert.cert);
  SSL_CTX_use_PrivateKey(ctx_, cert.key);
  X509_free(cert.cert);
  EVP_PKEY_free(cert.key);

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 16);
  // The port was left at zero for the kernel to choose; it is read back here, before url() can be
  // called.
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Order matters: once the acceptor is joined nothing adds to workers_, so the loop needs no lock,
// and the TLS context outlives the last worker.
TlsServer::~TlsServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  for (auto& w : workers_) w.join();
  SSL_CTX_free(ctx_);
}

std::string TlsServer::url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

std::vector<std::string> TlsServer::paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

void TlsServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stopping_ again even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsServer::serve(int fd) {
  // Bounds each wait for a silent client to five seconds, since the destructor joins this thread.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is "/a"; a head without two
    // spaces gets no answer.
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        // Recorded before the handler runs, so a client holding a reply finds its path in paths();
        // the lock is released first, so the handler may call paths() itself.
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
      }
      HttpAnswer a = handler_(path);
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
      for (const auto& h : a.headers) out += h + "\r\n";
      if (!a.omit_length) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
      out += "Connection: close\r\n\r\n";
      out += a.body;
      std::size_t sent = 0;
      while (sent < out.size()) {
        // The cap keeps the length within int: 100000 bytes go as 65536 and then 34464.
        int n = SSL_write(ssl, out.data() + sent, static_cast<int>(std::min<std::size_t>(out.size() - sent, 1 << 16)));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace kd::test
