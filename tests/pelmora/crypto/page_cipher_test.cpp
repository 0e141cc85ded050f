/*
 * Checks the cryptographic building blocks first and the page encryption after them. The libsodium
 * ciphers are held against published test vectors, and the CRC-32 routine against its standard
 * check value and against zlib. The page tests then seal 4096-byte images under made-up keys and
 * open them again, with the right page number, a wrong one, or one bit changed. Keys and page
 * contents are computed from small seeds, so a failure repeats, while the nonces differ from call
 * to call.
 */
#include "pelmora/crypto/page_cipher.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "pelmora/crypto/crc32.h"

namespace pelmora {
namespace {

// Reads two digits at a time. The condition i + 1 < size drops an odd last digit and also holds up
// for an empty string, where size() - 1 would wrap around.
std::vector<unsigned char> hex(const std::string& h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The text, key and associated data are shared by both cipher tests. They differ in the nonce: 12
// bytes for the IETF variant, 24 for the extended one.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
const std::string kKey = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
const std::string kAad = "50515253c0c1c2c3c4c5c6c7";

// RFC 8439 section 2.8.2.
TEST(Aead, ChaCha20Poly1305Rfc8439Vector) {
    // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on
    // failure, so 1 has to pass when another test ran first.
    ASSERT_GE(sodium_init(), 0);
    auto key = hex(kKey), aad = hex(kAad), nonce = hex("070000004041424344454647");
    std::vector<unsigned char> ct(kSunscreen.size()), tag(16);
    unsigned long long tag_len = 0;
    // The detached form keeps the 16-byte tag apart from the ciphertext, which is then exactly as
    // long as the text. The nullptr is the secret nonce parameter, which this construction does
    // not use.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(ct.data(), tag.data(), &tag_len,
                                                       reinterpret_cast<const unsigned char*>(kSunscreen.data()),
                                                       kSunscreen.size(), aad.data(), aad.size(), nullptr, nonce.data(),
                                                       key.data());
    EXPECT_EQ(ct, hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
                      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                      "3ff4def08e4b7a9de576d26586cec64b6116"));
    EXPECT_EQ(tag, hex("1ae10b594f09e26a7e902ecbd0600691"));
}

// draft-irtf-cfrg-xchacha, appendix A.3.1.
TEST(Aead, XChaCha20Poly1305DraftVector) {
    ASSERT_GE(sodium_init(), 0);
    auto key = hex(kKey), aad = hex(kAad), nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    std::vector<unsigned char> ct(kSunscreen.size()), tag(16);
    unsigned long long tag_len = 0;
    // Same call shape as the IETF variant, but the function reads 24 bytes from the nonce pointer,
    // so a 12-byte nonce here would be read past its end.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(ct.data(), tag.data(), &tag_len,
                                                        reinterpret_cast<const unsigned char*>(kSunscreen.data()),
                                                        kSunscreen.size(), aad.data(), aad.size(), nullptr,
                                                        nonce.data(), key.data());
    EXPECT_EQ(ct, hex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
                      "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
                      "21f9664c97637da9768812f615c68b13b52e"));
    EXPECT_EQ(tag, hex("c0875924c1c7987947deafd8780acf49"));
}

TEST(Crc32, KnownValueAndContinuation) {
    const std::string text = "123456789";
    auto all = std::as_bytes(std::span(text.data(), text.size()));
    // The standard CRC-32 check value for the digits 1 to 9.
    EXPECT_EQ(crc32_dispatch(all), 0xcbf43926u);
    // The result for the first 4 bytes is passed in as the start for the other 5, and must give
    // the same value as one pass. Callers can therefore checksum data in pieces.
    EXPECT_EQ(crc32_dispatch(all.subspan(4), crc32_dispatch(all.first(4))), 0xcbf43926u);
    EXPECT_EQ(crc32_dispatch({}), 0u);
}

// Long buffers take the carry-less path where the processor has it: zlib's own answer for
// lengths around its lane and block edges, at odd addresses, continuing a running value.
TEST(Crc32, LongBuffersAgreeWithZlibAtEveryEdge) {
    std::vector<std::byte> bytes(70000);
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so the bytes are the same in each run.
    // The top 8 bits are taken because the low bits of such a generator repeat after short
    // periods.
    for (auto& b : bytes) b = std::byte((seed = seed * 1103515245u + 12345u) >> 24);
    // The largest case reads up to 5 + 69990 = 69995, inside the 70000 bytes; a longer length or
    // offset needs a bigger buffer. Twelve lengths, three offsets and three starting values make
    // 108 comparisons.
    for (size_t length : {255, 256, 257, 271, 272, 319, 320, 335, 4096, 4097, 65536, 69990})
        for (size_t offset : {0, 1, 5})
            for (uint32_t running : {0u, 0xcbf43926u, 0xffffffffu}) {
                const auto part = std::span<const std::byte>(bytes).subspan(offset, length);
                const auto expected = static_cast<uint32_t>(
                    ::crc32(running, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(length)));
                // The running value is the second argument here but the first one in zlib's crc32.
                EXPECT_EQ(crc32_dispatch(part, running), expected) << length << " at " << offset << " after " << running;
            }
}

// Predictable keys that differ by seed: seed 1 gives key bytes 3, 4, 5 and so on, and salt bytes
// 1, 3, 5 and so on.
EncryptionKey key_of(uint8_t seed) {
    EncryptionKey k;
    for (size_t i = 0; i < 32; ++i) k.key[i] = std::byte(seed * 3 + i);
    for (size_t i = 0; i < 16; ++i) k.salt[i] = std::byte(seed + 2 * i);
    return k;
}

// The pattern goes in first and the header fields are written over it. The magic takes 8 bytes
// with its closing zero, and the salt fills bytes 49 to 64.
std::vector<std::byte> page1_image(const EncryptionKey& k) {
    std::vector<std::byte> img(4096);
    for (size_t i = 0; i < img.size(); ++i) img[i] = std::byte(i * 7);
    std::memcpy(img.data(), "PELMORA", 8);
    img[48] = std::byte{1};
    std::memcpy(&img[49], k.salt.data(), 16);
    return img;
}

TEST(PageCipher, RoundTripFreshNoncesAndZeroTail) {
    auto k = key_of(1);
    auto img = page1_image(k);
    auto a = encrypt_page_fresh_nonce(k.key, 5, img).value();
    auto b = encrypt_page_fresh_nonce(k.key, 5, img).value();
    // The same page under the same key must not produce the same bytes twice, yet both results
    // open to the same content.
    EXPECT_NE(a, b);
    auto da = decrypt_page(k.key, 5, a).value();
    EXPECT_EQ(da, decrypt_page(k.key, 5, b).value());
    // The first 4056 bytes survive and the last 40 come back as zero, although the image had data
    // there (byte 4056 was 4056 * 7 mod 256 = 232). Page content must stay out of that tail.
    EXPECT_TRUE(std::equal(da.begin(), da.begin() + 4056, img.begin()));
    for (size_t i = 4056; i < 4096; ++i) EXPECT_EQ(da[i], std::byte{0});
    // The page number is part of what is authenticated, so a page sealed as 5 cannot be opened as
    // 6, even with the right key.
    EXPECT_EQ(decrypt_page(k.key, 6, a).error().message(),
              "Decryption failed for page 6: invalid encryption key or corrupted ciphertext");
    EXPECT_EQ(encrypt_page_fresh_nonce(k.key, 2, std::vector<std::byte>(512)).error().text(),
              "Expected 4096 byte page, got 512");
    EXPECT_EQ(decrypt_page(k.key, 2, std::vector<std::byte>(4095)).error().text(), "Expected 4096 byte page, got 4095");
}

TEST(PageCipher, AnyFlippedByteFailsDecryption) {
    auto k = key_of(2);
    auto img = page1_image(k);
    for (uint32_t page : {2u, 1u}) {
        auto sealed = encrypt_page_fresh_nonce(k.key, page, img).value();
        for (size_t i = 0; i < sealed.size(); ++i) {
            // Page 1's header bytes outside the authenticated ranges are covered by the header checksum.
            bool authenticated = page != 1 || i >= 100 || i < 12 || (i >= 48 && i <= 80);
            // Works on a copy so that exactly one bit is wrong in each attempt.
            auto t = sealed;
            t[i] ^= std::byte{0x01};
            auto r = decrypt_page(k.key, page, t);
            if (authenticated) {
                ASSERT_FALSE(r) << "page " << page << " byte " << i;
                EXPECT_EQ(r.error().kind(), DbError::Kind::DecryptionFailed);
            } else {
                // For page 1 this covers bytes 12 to 47 and 81 to 99, 55 in all. Changing byte 20,
                // for example, still lets the page decrypt.
                EXPECT_TRUE(r) << "page 1 byte " << i;
            }
        }
    }
}

TEST(PageCipher, KeyCheckUsesKeyAndFirst12SaltBytes) {
    auto k = key_of(3);
    auto kcv = compute_key_check_value(k);
    EXPECT_TRUE(check_encryption_key(k, kcv));
    auto tail = k;
    // Index 13 lies past the 12 salt bytes that enter the check value, while index 11 below is the
    // last one that does.
    tail.salt[13] ^= std::byte{1};
    EXPECT_TRUE(check_encryption_key(tail, kcv));
    auto head = k;
    head.salt[11] ^= std::byte{1};
    EXPECT_FALSE(check_encryption_key(head, kcv));
    auto other = k;
    other.key[0] ^= std::byte{1};
    EXPECT_FALSE(check_encryption_key(other, kcv));

    EncryptionKey moved_from = key_of(4);
    // Reading moved_from afterwards is intended: the move has to leave zeros behind, so the key is
    // not held in two places. For seed 4 the second key byte is 4 * 3 + 1 = 13, so the non-zero
    // check on the target means something.
    EncryptionKey target = std::move(moved_from);
    for (auto b : moved_from.key) EXPECT_EQ(b, std::byte{0});  // a discarded key is wiped
    EXPECT_NE(target.key[1], std::byte{0});
}

}  // namespace
}  // namespace pelmora
