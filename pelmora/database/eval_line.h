// One line of the expression tool: an expression evaluated as a select item over an empty
// row with the built-in functions, rendered "<kind>\t<display>" or "error: <text>".
#pragma once

#include <string>
#include <string_view>

namespace pelmora {

void eval_line(std::string_view expression, std::string& out);

}  // namespace pelmora
