// The tokenizer of a real vocabulary (shared/models/stories260K.gguf): any valid UTF-8 text
// encodes and decodes back to itself, the word mark put before the first text excepted.
// Texts holding the word mark U+2581 itself are left out: the vocabulary spells spaces with
// it, so it decodes as a space, by design of such vocabularies.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/gguf_model.h"
#include "engine/runtime/tokenizer/tokenizer.h"
#include "platform/unicode.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace halvoren;

const Tokenizer* vocabulary() {
    static const std::optional<Tokenizer> tokenizer = []() -> std::optional<Tokenizer> {
        const char* env = std::getenv("HALVOREN_SHARED_DIR");
        const std::string dir = env && *env ? env : std::string(HALVOREN_SOURCE_DIR) + "/../shared";
        const std::string path = dir + "/models/stories260K.gguf";
        auto model = GgufModel::open(path);
        std::optional<Tokenizer> t;
        if (model) {
            if (auto built = Tokenizer::from_gguf(path, *model)) t = std::move(*built);
        }
        const char* required = std::getenv("HALVOREN_REQUIRE_SHARED");
        if (!t && required && std::string(required) == "1") {
            std::fprintf(stderr, "tokenizer_fuzz: %s is missing and HALVOREN_REQUIRE_SHARED=1\n", path.c_str());
            std::abort();
        }
        return t;
    }();
    return tokenizer ? &*tokenizer : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Tokenizer* t = vocabulary();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (t == nullptr || text.empty() || !platform::is_valid_utf8(text)) return 0;
    if (!t->byte_level() && text.find("\xE2\x96\x81") != std::string_view::npos) return 0;
    const std::vector<uint32_t> ids = t->encode(text, kBosNone);
    std::string back;
    size_t lead = 0;
    bool leading_specials = true;
    bool any_text = false;
    for (uint32_t id : ids) {
        FUZZ_CHECK(id < t->tokens().size());
        const auto piece = t->decode_token(id, false);
        const uint32_t type = t->token_types()[id];
        const bool special = type == kTokenControl || type == kTokenUserDefined;
        if (leading_specials && special) {
            lead += piece.size();
        } else {
            leading_specials = false;
            any_text |= !special;
        }
        back += piece;
    }
    std::string expected(text);
    if (t->add_space_prefix() && any_text) expected.insert(lead, " ");
    FUZZ_CHECK(back == expected);
    return 0;
}
