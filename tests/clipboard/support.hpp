/*
 * Builds small JSON boards for clipboard tests and gives them a reference hash that does not
 * depend on the program's own code. The item builders return plain objects that array_of gathers
 * into a JSON array. openssl_siphash13 turns bytes into an integer, and u64le turns an integer
 * into its eight little-endian bytes, the same byte order in which the hash reads its result.
 */
#pragma once
// Helpers of the clipboard tests: canvas items, temporary folders, SipHash-1-3 computed by OpenSSL.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "support/temp_files.hpp"

namespace kd::clipboard_test {

namespace fs = std::filesystem;

using kd::test_support::TempDir;

using kd::test_support::write_file;

// A text item of the board.
inline json::Value text_item(const std::string& id, const std::string& content = "hello") {
  return {{"id", id}, {"type", "text"}, {"title", ""}, {"createdAt", ""}, {"x", 0},
          {"y", 0},   {"width", 10},    {"height", 10}, {"content", content}};
}

// A media item naming an asset.
inline json::Value media_item(const std::string& id, const std::string& type, const std::string& asset) {
  return {{"id", id}, {"type", type}, {"title", ""}, {"createdAt", ""}, {"x", 0},
          {"y", 0},   {"width", 10},  {"height", 10}, {"assetId", asset}};
}

inline json::Value array_of(std::initializer_list<json::Value> items) {
  // Starting from an explicit array makes an empty list come out as an empty array.
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// SipHash-1-3 with an all-zero key and a 64-bit result, by OpenSSL's SIPHASH MAC.
inline std::uint64_t openssl_siphash13(std::string_view data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  // The fetch yields null when no loaded provider offers the algorithm.
  if (mac == nullptr) throw std::runtime_error("no SIPHASH in OpenSSL");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The parameter array stores pointers to these locals, so they must outlive EVP_MAC_init.
  std::size_t size = 8;
  unsigned int c_rounds = 1, d_rounds = 3;
  const unsigned char key[16] = {};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  unsigned char out[8] = {};
  std::size_t out_len = 0;
  const bool done = EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
                    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
                    EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == 8;
  // Both handles are released before the check below, so a failure throws without leaking them.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!done) throw std::runtime_error("OpenSSL SIPHASH failed");
  std::uint64_t value = 0;
  // Runs from the last byte down because out[0] is the least significant: bytes 02 01 00 and zeros
  // after them give 0x0102.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

inline std::string u64le(std::uint64_t v) {
  std::string out(8, '\0');
  // Byte i holds bits 8*i to 8*i+7, so 0x0102 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace kd::clipboard_test
