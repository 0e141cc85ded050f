/*
 * Evaluates an expression for display, appending its value or the error text to the output string,
 * which is neither cleared first nor given a line end.
 */
#include "pelmora/database/eval_line.h"

#include "pelmora/expressions/expression_eval.h"
#include "pelmora/query/select_items.h"

namespace pelmora {

void eval_line(std::string_view expression, std::string& out) {
    static const Row empty;
    auto v = eval_operand_text(empty, expression, expression, &builtin_function_registry());
    if (!v) {
        out += "error: ";
        out += v.error().message();
        return;
    }
    out += value_kind_name(v->kind());
    out += '\t';
    v->fmt_display(out);
}

}  // namespace pelmora
