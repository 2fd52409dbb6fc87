/*
 * Computes SHA-256 through OpenSSL's EVP interface and SipHash-1-3 directly, each as a streaming
 * object with one-shot helpers on top. The SHA-256 object owns one context, made anew when a
 * moved-from object is used again and restarted after each result. SipHash keeps four state words
 * plus up to seven pending bytes; update feeds whole 8-byte words to compress, and finish folds in
 * the rest with the length.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "core/encoding.hpp"

namespace kd {

// ---- SHA-256 ---------------------------------------------------------------------------------

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() {
    ctx = EVP_MD_CTX_new();
    // Starting a SHA-256 context fails only when memory runs out.
    if (ctx == nullptr) throw std::bad_alloc();
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      // The destructor does not run when a constructor throws, so the context is freed by hand.
      EVP_MD_CTX_free(ctx);
      throw std::bad_alloc();
    }
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!impl_) impl_ = std::make_unique<Impl>();  // a moved-from object starts afresh
  // An empty span may carry a null pointer, which is kept from OpenSSL.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

void Sha256::update(std::string_view bytes) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 32> Sha256::finish() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) throw std::bad_alloc();
  // Leave the context ready for the next computation.
  if (EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  return out;
}

std::string Sha256::finish_hex() {
  auto digest = finish();
  return hex_lower(std::span<const std::uint8_t>(digest));
}

void Sha256::reset() {
  if (!impl_) {
    impl_ = std::make_unique<Impl>();
    return;
  }
  if (EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

// ---- SipHash-1-3 -----------------------------------------------------------------------------

namespace {

// b must lie in 1..63, since shifting a 64-bit value by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Built byte by byte, so p needs no alignment and the result does not depend on the host's byte
// order.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

constexpr std::uint8_t kZeroKey[16] = {};

}  // namespace

SipHash13::SipHash13(std::span<const std::uint8_t, 16> key) {
  const std::uint64_t k0 = load_le64(key.data());
  const std::uint64_t k1 = load_le64(key.data() + 8);
  v0_ = k0 ^ 0x736f6d6570736575ULL;
  v1_ = k1 ^ 0x646f72616e646f6dULL;
  v2_ = k0 ^ 0x6c7967656e657261ULL;
  v3_ = k1 ^ 0x7465646279746573ULL;
}

SipHash13::SipHash13() : SipHash13(std::span<const std::uint8_t, 16>(kZeroKey)) {}

void SipHash13::compress(std::uint64_t m) {
  State s{v0_, v1_, v2_, v3_};
  // The word goes into v3 before the round and into v0 after it. Both steps belong to the
  // algorithm; without either, the hashes would no longer match SipHash.
  s.v3 ^= m;
  s.round();
  s.v0 ^= m;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHash13::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  total_ += n;
  // Fill the pending word first.
  while (n > 0 && tail_len_ > 0) {
    tail_ |= std::uint64_t{*p} << (8 * tail_len_);
    ++p;
    --n;
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  // The tail is empty here or no input is left. With five bytes followed by six, three complete
  // the pending word and the other three become the new tail.
  for (; n >= 8; p += 8, n -= 8) compress(load_le64(p));
  for (; n > 0; ++p, --n) tail_ |= std::uint64_t{*p} << (8 * tail_len_++);
}

void SipHash13::update(std::string_view bytes) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void SipHash13::update_u64le(std::uint64_t value) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  update(std::span<const std::uint8_t>(b, 8));
}

std::uint64_t SipHash13::finish() {
  // The tail holds at most seven bytes, so the top byte is free for the length modulo 256: after
  // 11 bytes it is 0x0B above three tail bytes.
  const std::uint64_t last = ((total_ & 0xFF) << 56) | tail_;
  // This changes the stored state, so a second finish would start from different words.
  compress(last);
  State s{v0_, v1_, v2_ ^ 0xFF, v3_};
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> data) {
  SipHash13 h(key);
  h.update(data);
  return h.finish();
}

std::uint64_t siphash13_zero_key(std::string_view data) {
  SipHash13 h;
  h.update(data);
  return h.finish();
}

}  // namespace kd
