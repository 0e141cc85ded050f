/*
 * Turns text into token ids by greedy longest match against a vocabulary filled in the
 * constructor. The text is lower-cased and split into words, and each word is consumed from the
 * left, with later pieces looked up under a "##" prefix. An id is the position of its token in
 * tokens_, and ids_ is the reverse map, so both must grow together. Changing the order in which
 * tokens are added renumbers them.
 */
#include "pelmora/pel/pel_tokenizer.h"

#include <algorithm>

#include "pelmora/pel/pel_text.h"

namespace pelmora {
namespace {

// Decision and label words, common English words, then Malay, Spanish, French and
// German words without accents. Ids depend on this exact order.
constexpr std::string_view kWords[] = {
    "true", "false", "yes", "no", "valid", "invalid", "high", "low", "medium", "urgent", "normal",
    "critical", "fraud", "legit", "approve", "reject", "pending", "escalate", "resolve", "triage",
    "error", "success", "fail", "cancel", "refund", "policy", "active", "expired", "verified",
    "unverified", "positive", "negative", "neutral", "risk", "safe", "violation", "compliant",
    "support", "billing", "technical", "account", "security", "sales", "general",
    "the", "be", "to", "of", "and", "a", "in", "that", "have", "i", "it", "for", "not", "on",
    "with", "he", "as", "you", "do", "at", "this", "but", "his", "by", "from", "they", "we",
    "say", "her", "she", "or", "an", "will", "my", "one", "all", "would", "there", "their",
    "what", "so", "up", "out", "if", "about", "who", "get", "which", "go", "me", "when", "make",
    "can", "like", "time", "no", "just", "him", "know", "take", "people", "into", "year", "your",
    "good", "some", "could", "them", "see", "other", "than", "then", "now", "look", "only",
    "come", "its", "over", "think", "also", "back", "after", "use", "two", "how", "our", "work",
    "first", "well", "way", "even", "new", "want", "because", "any", "these", "give", "day",
    "most", "us", "is", "are", "was", "were", "has", "had", "should", "must", "claim",
    "sah", "batal", "palsu", "rosak", "pulang", "duit", "bayar", "kecemasan", "bahaya", "lulus",
    "tolak", "tuntut", "aduan", "betul", "salah", "penting", "akaun", "henti", "bantuan",
    "maklum", "hantar", "terima", "layak", "rugi", "untung", "daftar", "selesai",
    "reembolso", "cancelar", "valido", "invalido", "fraude", "urgente", "aprobado", "rechazado",
    "peligro", "correcto", "falso", "soporte", "cuenta", "pagar", "seguro",
    "remboursement", "annuler", "valide", "urgent", "approuver", "rejeter", "danger", "erreur",
    "succes", "compte", "payer", "securite",
    "erstattung", "abbrechen", "gultig", "ungultig", "betrug", "dringend", "ablehnen", "fehler",
    "erfolg", "konto", "zahlen", "sicher",
};
// Stops an accidental insertion or removal, which would shift the ids of the words behind it.
static_assert(std::size(kWords) == 219);

bool is_char_boundary(std::string_view s, size_t i) {
    return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

size_t char_len_at(std::string_view s, size_t i) {
    // Starts one byte on, so the length is at least 1 and the caller advances even on stray
    // continuation bytes.
    size_t j = i + 1;
    while (j < s.size() && !is_char_boundary(s, j)) ++j;
    return j - i;
}

}  // namespace

PelTokenizer::PelTokenizer() {
    // These must come first to receive ids 0 to 4, the values of kPad to kMask.
    for (std::string_view special : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) add_token(special);
    for (char c = 0x20; c <= 0x7E; ++c) add_token(std::string_view(&c, 1));
    for (std::string_view word : kWords) {
        // Words already present keep their first id. The 5 specials and 95 characters make 100
        // entries; the 219 words hold "no" and "urgent" twice, so 217 remain, and with their "##"
        // forms give 434, less "a" and "i", which are in as characters: 100 + 432 = 532.
        add_token(word);
        add_token("##" + std::string(word));
    }
}

void PelTokenizer::add_token(std::string_view text) {
    std::string key(text);
    if (ids_.contains(key)) return;
    ids_.emplace(key, static_cast<uint32_t>(tokens_.size()));
    tokens_.push_back(std::move(key));
}

int64_t PelTokenizer::id_of(std::string_view text) const {
    auto it = ids_.find(std::string(text));
    return it == ids_.end() ? -1 : static_cast<int64_t>(it->second);
}

std::vector<uint32_t> PelTokenizer::tokenize(std::string_view text) const {
    std::vector<uint32_t> out{kCls};
    std::string lowered = pel_lower(text);
    for (std::string_view word : pel_split_words(lowered)) tokenize_word(word, out);
    out.push_back(kSep);
    return out;
}

// For "refunds" the tries shrink from 7 bytes to "refund", which matches; the rest is tried as
// "##s", is not found, and goes out as the plain "s".
void PelTokenizer::tokenize_word(std::string_view word, std::vector<uint32_t>& out) const {
    std::string piece;
    size_t start = 0;
    while (start < word.size()) {
        // The limit counts bytes and leaves out the "##" prefix; it may fall inside a character,
        // which the boundary loop below corrects.
        size_t end = std::min<size_t>(word.size(), start + max_piece_len_);
        bool matched = false;
        while (end > start) {
            while (end > start && !is_char_boundary(word, end)) --end;
            if (end == start) break;
            piece.clear();
            if (start > 0) piece = "##";
            piece.append(word.substr(start, end - start));
            auto it = ids_.find(piece);
            if (it != ids_.end()) {
                out.push_back(it->second);
                start = end;
                matched = true;
                break;
            }
            // One character back.
            --end;
        }
        if (matched) continue;
        // No known piece: the bare character, never in continuation form.
        size_t len = char_len_at(word, start);
        auto it = ids_.find(std::string(word.substr(start, len)));
        // Single-character entries cover only printable ASCII, so an unknown accented letter
        // becomes one kUnk, not one per byte.
        out.push_back(it != ids_.end() ? it->second : kUnk);
        start += len;
    }
}

}  // namespace pelmora
