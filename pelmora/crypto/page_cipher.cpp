/*
 * Seals and opens 4096-byte pages with libsodium and computes the value that tells whether a key
 * fits a file. Encryption and decryption mirror each other: each checks the page size, rebuilds
 * the same associated data with build_ad, and then runs the cipher over the bytes before the
 * nonce. On page 1 the first 100 bytes stay readable, and part of them is authenticated. The key
 * check is separate from the pages and needs only the key and its salt.
 */
#include "pelmora/crypto/page_cipher.h"

#include <sodium.h>

#include <cstring>

#include "platform/secure_random.h"

namespace pelmora {

namespace {

// The key-check text: 21 bytes, fixed for every build that shares files.
constexpr char kKeyCheckText[] = "PELMORA-KEY-CHECK-V01";
// sizeof counts the terminating zero, so 22 - 1 = 21; compute_key_check_value relies on this
// length for its buffer and its call.
static_assert(sizeof kKeyCheckText - 1 == 21);

const unsigned char* u8(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* u8(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// sodium_init returns 1 when the library was already initialised, so only a negative result is a
// failure. The static runs it once and keeps the answer for later calls.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Page number, then on page 1 the header's magic, page size, version, flag, salt and check value.
size_t build_ad(uint32_t page_no, std::span<const std::byte> header_src, std::byte* ad) {
    // Little-endian whatever the host order: page 258 (0x102) gives 02 01 00 00.
    for (int i = 0; i < 4; ++i) ad[i] = std::byte((page_no >> (8 * i)) & 0xff);
    if (page_no != 1) return 4;
    std::memcpy(ad + 4, header_src.data(), 12);
    // The 33 bytes are header offsets 48 to 80, placed after 4 + 12 = 16 bytes, which makes 49 in
    // all and fills the callers' buffer exactly.
    std::memcpy(ad + 16, header_src.data() + 48, 33);
    return 49;
}

DbError wrong_length(size_t n) { return DbError::corrupted("Expected 4096 byte page, got " + std::to_string(n)); }

}  // namespace

// Arrays cannot be handed over, so the move copies them and then zeroes the source, leaving one
// live copy of the key.
EncryptionKey::EncryptionKey(EncryptionKey&& other) noexcept : key(other.key), salt(other.salt) { other.wipe(); }

EncryptionKey& EncryptionKey::operator=(EncryptionKey&& other) noexcept {
    // Without this test a self-move would wipe the key it had just assigned.
    if (this != &other) {
        key = other.key;
        salt = other.salt;
        other.wipe();
    }
    return *this;
}

// sodium_memzero is used because a plain memset just before destruction may be optimised away.
void EncryptionKey::wipe() {
    sodium_memzero(key.data(), key.size());
    sodium_memzero(salt.data(), salt.size());
}

bool fill_random(std::span<std::byte> out) { return platform::secure_random(out); }

// The image's last 40 bytes are not kept: the nonce and tag take their place. A nonce must not be
// used twice with one key.
DbResult<std::vector<std::byte>> encrypt_page(std::span<const std::byte, 32> key, uint32_t page_no,
                                              std::span<const std::byte, 24> nonce,
                                              std::span<const std::byte> image) {
    if (image.size() != kEncryptedPageSize) return std::unexpected(wrong_length(image.size()));
    if (!sodium_ready()) return std::unexpected(DbError::internal("libsodium failed to initialise"));
    // The cipher covers 4056 bytes, or 3956 on page 1.
    const size_t d = page_no == 1 ? 100 : 0;
    std::byte ad[49];
    size_t ad_len = build_ad(page_no, image, ad);

    std::vector<std::byte> out(kEncryptedPageSize, std::byte{0});
    // decrypt_page rebuilds the associated data from these stored bytes, so they must be the ones
    // build_ad read.
    if (d) std::memcpy(out.data(), image.data(), 100);
    unsigned long long tag_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(u8(out.data() + d), u8(out.data() + kTagOffset), &tag_len,
                                                        u8(image.data() + d), kNonceOffset - d, u8(ad), ad_len,
                                                        nullptr, u8(nonce.data()), u8(key.data()));
    std::memcpy(out.data() + kNonceOffset, nonce.data(), 24);
    return out;
}

DbResult<std::vector<std::byte>> encrypt_page_fresh_nonce(std::span<const std::byte, 32> key, uint32_t page_no,
                                                          std::span<const std::byte> image) {
    std::array<std::byte, 24> nonce{};
    if (!fill_random(nonce)) {
        return std::unexpected(DbError::internal("OS CSPRNG unavailable — cannot generate secure nonce"));
    }
    return encrypt_page(key, page_no, nonce, image);
}

DbResult<std::vector<std::byte>> decrypt_page(std::span<const std::byte, 32> key, uint32_t page_no,
                                              std::span<const std::byte> stored) {
    if (stored.size() != kEncryptedPageSize) return std::unexpected(wrong_length(stored.size()));
    if (!sodium_ready()) return std::unexpected(DbError::internal("libsodium failed to initialise"));
    const size_t d = page_no == 1 ? 100 : 0;
    std::byte ad[49];
    // A page stored under another number, or with an altered authenticated header byte, gives
    // different associated data and fails the tag check.
    size_t ad_len = build_ad(page_no, stored, ad);

    std::vector<std::byte> out(kEncryptedPageSize, std::byte{0});
    // libsodium verifies the tag in constant time before it writes any plaintext.
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
        u8(out.data() + d), nullptr, u8(stored.data() + d), kNonceOffset - d, u8(stored.data() + kTagOffset),
        u8(ad), ad_len, u8(stored.data() + kNonceOffset), u8(key.data()));
    if (rc != 0) {
        sodium_memzero(out.data(), out.size());
        return std::unexpected(DbError::decryption_failed(page_no));
    }
    // The header is copied only once the tag has matched. Bytes 4056 to 4095 of the returned image
    // stay zero.
    if (d) std::memcpy(out.data(), stored.data(), 100);
    return out;
}

// Only the tag is kept; the ciphertext is scratch. The same key and salt give the same tag, which
// makes it comparable with a stored one.
KeyCheckValue compute_key_check_value(const EncryptionKey& key) {
    (void)sodium_ready();
    KeyCheckValue tag{};
    unsigned char cipher[21];
    unsigned long long tag_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(cipher, u8(tag.data()), &tag_len,
                                                       reinterpret_cast<const unsigned char*>(kKeyCheckText), 21,
                                                       nullptr, 0, nullptr, u8(key.salt.data()), u8(key.key.data()));
    sodium_memzero(cipher, sizeof cipher);
    return tag;
}

bool check_encryption_key(const EncryptionKey& key, std::span<const std::byte, 16> stored) {
    KeyCheckValue computed = compute_key_check_value(key);
    unsigned diff = 0;
    // Differences are gathered without an early exit, so the time taken does not show where the
    // first one lies: 0x5a against 0x5b leaves bit 0 set.
    for (size_t i = 0; i < 16; ++i) diff |= static_cast<unsigned>(computed[i] ^ stored[i]);
    return diff == 0;
}

}  // namespace pelmora
