// A real llama-architecture GGUF whose greedy decoding spells a chosen text: its vocabulary
// is the three special tokens, the 256 byte tokens and one token per script piece; the
// layers are all zero (the hidden state stays the token's one-hot embedding) and the output
// rows send every token outside the script to the first piece, each piece to the next one
// and the last piece to the end-of-sequence token. So whatever the prompt, a greedy answer
// is exactly the pieces joined, token by token.
#pragma once

#include <string>
#include <vector>

namespace halvoren::testing {

// Writes the model to `path` and returns the path. Pieces must be non-empty, without
// spaces (the vocabulary stores them as they are).
std::string write_scripted_model(const std::string& path, const std::vector<std::string>& pieces,
                                 const std::string& name);

}  // namespace halvoren::testing
