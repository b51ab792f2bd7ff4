/*
 * Computes MD5 and SHA-256 digests with OpenSSL's one-shot EVP_Digest and writes each digest byte
 * as two lowercase hex digits, returning nothing when the algorithm is missing or hashing fails.
 */
#include "utils/digest.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <iterator>

namespace vorna {
namespace {

std::optional<std::string> hex_digest(const EVP_MD* md, std::span<const uint8_t> data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (md == nullptr || EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1) return std::nullopt;
    std::string hex;
    hex.reserve(length * 2);
    // Every byte becomes exactly two digits, so a 16-byte MD5 digest gives 32 characters and a
    // 32-byte SHA-256 digest gives 64.
    for (unsigned int i = 0; i < length; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
    return hex;
}

}  // namespace

std::optional<std::string> md5_hex(std::span<const uint8_t> data) { return hex_digest(EVP_md5(), data); }

std::optional<std::string> sha256_hex(std::span<const uint8_t> data) { return hex_digest(EVP_sha256(), data); }

}  // namespace vorna
