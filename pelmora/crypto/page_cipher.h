// Page encryption: XChaCha20-Poly1305 per 4096-byte page, bound to the page number, and the
// key check value (ChaCha20-Poly1305 IETF) that tells a wrong key from a damaged file.
//
// Stored layout of an encrypted page: on page 1 the 100 header bytes in the clear; then the
// ciphertext of image bytes [d, 4056) with d = 100 on page 1, else 0; the 24-byte nonce at
// 4056; the 16-byte tag at 4080. Associated data: the page number (u32 LE) and, on page 1,
// header bytes 0..11 and 48..80.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pelmora/error/db_error.h"

namespace pelmora {

inline constexpr size_t kEncryptedPageSize = 4096;
inline constexpr size_t kNonceOffset = 4056;
inline constexpr size_t kTagOffset = 4080;

// Key material. Wiped (48 zero bytes) whenever a value is discarded; copies are explicit.
struct EncryptionKey {
    std::array<std::byte, 32> key{};
    std::array<std::byte, 16> salt{};

    EncryptionKey() = default;
    EncryptionKey(const EncryptionKey&) = default;
    EncryptionKey& operator=(const EncryptionKey&) = default;
    EncryptionKey(EncryptionKey&& other) noexcept;
    EncryptionKey& operator=(EncryptionKey&& other) noexcept;
    ~EncryptionKey() { wipe(); }
    void wipe();
};

using KeyCheckValue = std::array<std::byte, 16>;

[[nodiscard]] DbResult<std::vector<std::byte>> encrypt_page(std::span<const std::byte, 32> key, uint32_t page_no,
                                                            std::span<const std::byte, 24> nonce,
                                                            std::span<const std::byte> image);
// Draws a fresh nonce from the OS random source; its failure is a DbError::Internal carrying
// "OS CSPRNG unavailable — cannot generate secure nonce".
[[nodiscard]] DbResult<std::vector<std::byte>> encrypt_page_fresh_nonce(std::span<const std::byte, 32> key,
                                                                        uint32_t page_no,
                                                                        std::span<const std::byte> image);
[[nodiscard]] DbResult<std::vector<std::byte>> decrypt_page(std::span<const std::byte, 32> key, uint32_t page_no,
                                                            std::span<const std::byte> stored);

[[nodiscard]] KeyCheckValue compute_key_check_value(const EncryptionKey& key);
// Constant-time comparison of the computed value with the stored one.
[[nodiscard]] bool check_encryption_key(const EncryptionKey& key, std::span<const std::byte, 16> stored);

// Fills `out` from the OS random source; false when it failed.
[[nodiscard]] bool fill_random(std::span<std::byte> out);

}  // namespace pelmora
