// libFuzzer target: any bytes through the lexer, the renderers, binding and the parser.
// Checks the properties the front end promises: no crash or hang, canonical text lexes
// back to the same tokens, and a parsed statement survives rendering and a deep copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pelmora/sql/lexer.h"
#include "pelmora/sql/parser.h"
#include "pelmora/sql/qualify.h"

using namespace pelmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view sql(reinterpret_cast<const char*>(data), size);
    auto toks = tokenize_sql(sql);
    if (!toks) return 0;
    std::string canon = render_tokens_canonical(*toks);
    auto again = tokenize_sql(canon);
    if (!again || tokens_debug(*again) != tokens_debug(*toks)) std::abort();
    (void)tokens_to_text(*toks);
    std::vector<Value> params;
    for (const Token& t : *toks)
        if (t.is(Tok::QuestionMark)) params.push_back(Value::text(std::string(sql.substr(0, 8))));
    auto bound = bind_parameters(*toks, params);
    if (!bound) {
        // The one designed refusal with a parameter per "?": a "?N" numbered off its place.
        if (bound.error().text().rfind("Numbered parameter ?", 0) != 0) std::abort();
        return 0;
    }
    auto st = parse_statement(*bound);
    if (st) {
        Statement copy = *st;
        if (!(copy == *st)) std::abort();
        (void)st->debug();
        auto re = parse_statement(*tokenize_sql(render_tokens_canonical(*bound)));
        if (!re || !(*re == *st)) std::abort();
    }
    (void)extract_subqueries(sql);
    return 0;
}
