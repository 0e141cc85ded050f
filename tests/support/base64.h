// Standard base64 with padding, for tests that build image and document payloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvoren::testing {

// Packs three bytes into 24 bits and emits four 6-bit digits. The single byte 0x4D gives digits 19
// and 16, then padding: "TQ==". Empty input gives an empty string.
inline std::string base64(const std::vector<uint8_t>& bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t{bytes[i]} << 16;
        // Missing bytes count as zero bits, which the last real digit needs.
        if (i + 1 < bytes.size()) v |= uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < bytes.size()) v |= bytes[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

}  // namespace halvoren::testing
