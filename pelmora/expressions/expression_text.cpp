/*
 * Cuts SQL expression text into parts by scanning bytes, without building a syntax tree. The two
 * scanners toggle a flag at each quote, so parentheses, commas and keywords inside quoted text do
 * not count. Results are views into the caller's text, which must outlive them.
 */
#include "pelmora/expressions/expression_text.h"

#include "pelmora/state/text_scan.h"

namespace pelmora {

using exec_text::keyword_at;
using exec_text::trim;

std::string_view strip_outer_parens(std::string_view text) {
    while (true) {
        text = trim(text);
        if (text.size() < 2 || text.front() != '(' || text.back() != ')') return text;
        bool sq = false, dq = false;
        int depth = 0;
        bool stripped = false;
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            // A doubled quote, as in 'it''s', switches the flag off and on again, so the scan
            // stays inside the string.
            if (c == '"' && !sq) { dq = !dq; continue; }
            if (c == '\'' && !dq) { sq = !sq; continue; }
            if (sq || dq) continue;
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                // This closes the first parenthesis, so it must be the last byte. In (a)(b) that
                // happens at index 2 of 6, and the text is returned as it stands.
                if (depth <= 1) {
                    if (i != text.size() - 1) return text;
                    text = text.substr(1, text.size() - 2);
                    stripped = true;
                    break;
                }
                --depth;
            }
        }
        // Reached when a quote or parenthesis is left open, as in ('a). Without this return the
        // outer loop would never end.
        if (!stripped) return text;
    }
}

std::vector<std::string_view> split_call_args(std::string_view text) {
    std::vector<std::string_view> out;
    text = trim(text);
    if (text.empty()) return out;
    bool sq = false, dq = false;
    int paren = 0, bracket = 0, cased = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"' && !sq) { dq = !dq; continue; }
        if (c == '\'' && !dq) { sq = !sq; continue; }
        if (sq || dq) continue;
        switch (c) {
            case '(': ++paren; break;
            case ')': if (paren > 0) --paren; break;
            case '[': ++bracket; break;
            case ']': if (bracket > 0) --bracket; break;
            case ',':
                if (paren == 0 && bracket == 0 && cased == 0) {
                    out.push_back(trim(text.substr(start, i - start)));
                    start = i + 1;
                }
                break;
            default:
                if (exec_text::is_word_byte(c)) {
                    size_t e = exec_text::word_end(text, i);
                    if (e - i == 4 && exec_text::ieq(text.substr(i, 4), "CASE")) ++cased;
                    else if (e - i == 3 && exec_text::ieq(text.substr(i, 3), "END") && cased > 0) --cased;
                    // Skipping the whole word keeps the tail of a name such as SUITCASE from
                    // counting as CASE.
                    i = e - 1;
                }
                break;
        }
    }
    out.push_back(trim(text.substr(start)));
    return out;
}

std::string_view unquote_identifier(std::string_view text) {
    text = trim(text);
    // The size test stops a lone quote from serving as both ends.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        return text.substr(1, text.size() - 2);
    return text;
}

}  // namespace pelmora
