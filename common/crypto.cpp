/*
 * Wraps OpenSSL and libsodium for random bytes, digests, base64, key checks, signatures and UUIDs.
 * Digests come from one call over bytes in memory or from a stream object fed by update and closed
 * by finish, after which that object takes no more data; hashing a file runs through Sha256Stream.
 * Malformed text or keys and failed reads come back as an empty optional, false or an error, while
 * a failure inside the random, SHA-256 or HMAC calls ends the process.
 */
#include "common/crypto.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/fd.h"
#include "common/files.h"

namespace crypto {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // RAND_bytes takes its length as an int, so the count must fit one. On failure the process ends,
  // so that no caller takes the zeros the string was filled with for random bytes.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    std::fputs("the system's random generator failed\n", stderr);
    std::abort();
  }
  return out;
}

Sha256 sha256(std::string_view bytes) {
  Sha256 digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) std::abort();
  return digest;
}

// The methods below use state_ as libsodium's own state type. A library whose type outgrew these
// bounds would stop the build here.
static_assert(sizeof(crypto_generichash_state) <= sizeof(unsigned char[384]) &&
              alignof(crypto_generichash_state) <= 64);

Blake2b512::Blake2b512() {
  // sodium_init picks the fastest implementation for this processor; until it ran, libsodium
  // would use its portable code.
  static std::once_flag once;
  std::call_once(once, [] {
    // A result of 1 means the library was already started, so only a negative one is a failure.
    if (sodium_init() < 0) {
      std::fputs("libsodium could not start\n", stderr);
      std::abort();
    }
  });
  // No key, and 64 bytes of output. BLAKE2b mixes the output length into its starting state, so
  // this number must agree with the digest size that finish asks for.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

void Blake2b512::update(std::string_view data) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

Blake2b512::Digest Blake2b512::finish() {
  Digest digest{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), digest.data(), digest.size());
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hex({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte's value in the alphabet, -1 for a byte outside it.
constexpr std::array<std::int8_t, 256> values_of(std::string_view alphabet) {
  std::array<std::int8_t, 256> values{};
  // 0 is the value of "A", so bytes outside the alphabet need a mark of their own.
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr auto kStandardValues = values_of(kStandardAlphabet);
constexpr auto kUrlValues = values_of(kUrlAlphabet);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts come first because a plain char above 0x7F may be negative, and its sign bits
    // would then overwrite the bytes placed higher up.
    const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) | static_cast<std::uint8_t>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One byte left over makes two digits and two bytes make three, the missing low bits being zero.
  // "Hi" is 0x48 0x69, which splits into 18, 6 and 36: "SGk", plus one "=" when padding is asked
  // for.
  std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
  if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
  out += alphabet[(n >> 18) & 63];
  out += alphabet[(n >> 12) & 63];
  if (rest == 2) out += alphabet[(n >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

struct Decoded {
  std::string bytes;
  // False when bits left over after the last whole byte are set. The two callers judge this
  // differently, so decode only reports it.
  bool spare_bits_zero = true;
};

// Unpadded text in the alphabet whose values are given; none for another character or a length
// no encoding has.
std::optional<Decoded> decode(std::string_view text, const std::array<std::int8_t, 256>& values) {
  // One digit beyond the groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Decoded out;
  out.bytes.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = values[static_cast<std::uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Only the low count bits still matter; older ones move up and fall off the top, which is well
    // defined for an unsigned number. For "SGk" the count goes 6, then 12 and back to 4 as 0x48
    // leaves, then 10 and back to 2 as 0x69 leaves.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // "SGl" gives the same two bytes as "SGk" but leaves the bits 01, so it is reported as not zero.
  out.spare_bits_zero = (bits & ((1u << count) - 1)) == 0;
  return out;
}

}  // namespace

std::string base64(std::string_view bytes) { return encode(bytes, kStandardAlphabet, /*pad=*/true); }

std::string base64url(std::string_view bytes) { return encode(bytes, kUrlAlphabet, /*pad=*/false); }

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64: length is not a multiple of four");
  // At most two "=" are taken off; a further one stays in the text and is refused as a character
  // outside the alphabet. What remains of a multiple of four never has a length that decode
  // refuses, so its only failure here is a bad character.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // Spare bits may be set: only the URL-safe form, which names keys compared as text, must be
  // canonical.
  auto decoded = decode(text.substr(0, text.size() - padding), kStandardValues);
  if (!decoded) return fail("invalid base64: unexpected character");
  return std::move(decoded->bytes);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // This form carries no padding: "=" has no value in the URL alphabet, so padded text is refused.
  auto decoded = decode(text, kUrlValues);
  // What is left over must be zero, or two texts would stand for the same bytes.
  if (!decoded || !decoded->spare_bits_zero) return std::nullopt;
  return std::move(decoded->bytes);
}

Sha256 hmac_sha256(std::string_view key, std::string_view message) {
  Sha256 digest{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &size) == nullptr ||
      size != digest.size())
    std::abort();
  return digest;
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::optional<std::string> public_of(int type, std::string_view secret) {
  // Both key types take a raw secret of 32 bytes. For Ed25519 that is the seed alone, so the
  // 64-byte form that holds seed and public key together is refused.
  if (secret.size() != 32) return std::nullopt;
  Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, reinterpret_cast<const unsigned char*>(secret.data()),
                                        secret.size()));
  if (!key) return std::nullopt;
  std::string out(32, '\0');
  std::size_t size = out.size();
  // OpenSSL works out the public half when it builds the key from the secret, so it only has to be
  // read back.
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &size) != 1 || size != 32)
    return std::nullopt;
  return out;
}

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

std::optional<std::string> ed25519_public_key(std::string_view secret) { return public_of(EVP_PKEY_ED25519, secret); }

std::optional<std::string> x25519_public_key(std::string_view secret) { return public_of(EVP_PKEY_X25519, secret); }

bool ed25519_valid_public_key(std::string_view key) {
  if (key.size() != 32) return false;
  // The encoding is y (little-endian, top bit the sign of x); a point exists for y exactly when
  // x² = (y² - 1) / (d·y² + 1) has a root modulo p = 2^255 - 19, d = -121665/121666.
  unsigned char y_bytes[32];
  std::memcpy(y_bytes, key.data(), 32);
  // Drops the sign of x, which does not change x² and so has no part in whether a root exists.
  y_bytes[31] &= 0x7F;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), y(BN_lebin2bn(y_bytes, 32, nullptr)), d(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()), e(BN_new()),
      one(BN_new());
  // Running out of memory gives the same false as a key that is not valid.
  if (!ctx || !p || !y || !d || !t || !u || !v || !e || !one) return false;
  // Every call returns 0 on failure, so the chain stops at the first one and the key is refused.
  // The order matters because the numbers are reused: t holds the inverse of 121666 until d is
  // done, then y², and at last the result of the power. For y = 1 the numerator u is 0, so t ends
  // as 0 and the key passes as the point with x = 0.
  bool ok = BN_set_word(p.get(), 1) && BN_lshift(p.get(), p.get(), 255) && BN_sub_word(p.get(), 19) &&
            BN_set_word(one.get(), 1) && BN_nnmod(y.get(), y.get(), p.get(), ctx.get()) &&
            // d = -121665 · 121666⁻¹ mod p
            BN_set_word(t.get(), 121666) && BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) &&
            BN_set_word(d.get(), 121665) && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
            BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) &&
            BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) &&             // t = y²
            BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) &&  // u = y² - 1
            BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) &&    // v = d·y² + 1
            BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) &&
            BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) &&                 // never 0: d is no square
            BN_mod_mul(u.get(), u.get(), v.get(), p.get(), ctx.get()) &&            // x²
            BN_sub(e.get(), p.get(), one.get()) && BN_rshift1(e.get(), e.get()) &&  // (p - 1) / 2
            BN_mod_exp(t.get(), u.get(), e.get(), p.get(), ctx.get());
  // Euler's criterion: 1 for a square, 0 for zero.
  return ok && (BN_is_one(t.get()) || BN_is_zero(t.get()));
}

bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message) {
  if (key.size() != 32 || signature.size() != 64) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                        key.size()));
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // One-shot: the algorithm hashes the message itself, so there is no update step.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // 1 is the only answer that means a match: a wrong signature gives 0 and other errors may give a
  // negative number, which would count as true if tested alone.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Uuid uuid_v4() {
  const std::string bytes = random_bytes(16);
  Uuid uuid{};
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>(bytes[i]);
  // The upper half of byte 6 holds the version, 4, and the top two bits of byte 8 the variant,
  // binary 10. Random bytes of 0xFF become 0x4F and 0xBF, and 122 random bits remain.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  return uuid;
}

std::string uuid_text(const Uuid& uuid) {
  const std::string digits = hex({reinterpret_cast<const char*>(uuid.data()), uuid.size()});
  // The 32 digits are cut into groups of 8, 4, 4, 4 and 12.
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

void Sha256Stream::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  // Only an exhausted allocator fails here; a digest that silently matched nothing would hide it.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
}

void Sha256Stream::update(std::string_view data) {
  // An empty view may hold a null pointer, so it is not passed on; leaving it out does not change
  // the digest.
  if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) std::abort();
}

Sha256 Sha256Stream::finish() {
  Sha256 digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1 || size != digest.size()) std::abort();
  return digest;
}

std::string Sha256Stream::finish_hex() {
  const auto digest = finish();
  return hex({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

// Hashes from the descriptor's current position to the end, so a caller who has already read from
// it must rewind first to cover the whole file. The descriptor stays open, and the error is the
// errno of the failed read.
std::expected<Sha256, int> sha256_fd(int fd) {
  Sha256Stream digest;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so nothing is lost by asking again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.finish();
}

// On Linux a folder opens read-only without complaint and fails at the first read, so such a path
// is reported with the "read" message and not the "open" one.
Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  fd::Owned file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(fmt::format("open {}: {}", path.string(), files::error_text(errno)));
  auto digest = sha256_fd(file.get());
  // The message uses the errno value that sha256_fd carried out, since errno itself may have
  // changed by now.
  if (!digest) return fail(fmt::format("read {}: {}", path.string(), files::error_text(digest.error())));
  return hex({reinterpret_cast<const char*>(digest->data()), digest->size()});
}

}  // namespace crypto
