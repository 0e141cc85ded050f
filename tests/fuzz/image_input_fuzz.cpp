// libFuzzer target over decode_image_input: everything a chat request's image text can
// reach (data URL, base64, PNG with our inflate, BMP, PPM). An even first byte hands the rest
// over as image text; an odd one wraps the rest as the base64 payload of a data URL, so the decoders see raw bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/runtime/vision/image_input.h"

namespace {

std::string base64(const uint8_t* p, size_t n) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(n / 3 * 4 + 4);
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = uint32_t{p[i]} << 16;
        if (i + 1 < n) v |= uint32_t{p[i + 1]} << 8;
        if (i + 2 < n) v |= p[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
        out += i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text;
    if ((data[0] & 1) == 0) {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        text = "data:image/png;base64," + base64(data + 1, size - 1);
    }
    auto image = halvoren::decode_image_input(text);
    if (image) {
        // A decoded image always holds exactly its pixels.
        if (image->width == 0 || image->height == 0 || image->pixels.size() != image->width * image->height * 3) {
            std::abort();
        }
    } else if (image.error().kind() != halvoren::RuntimeError::Kind::Http || image.error().text().empty()) {
        std::abort();
    }
    return 0;
}
