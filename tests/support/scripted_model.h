// A real llama-architecture GGUF whose greedy decoding spells a chosen text: its vocabulary
// is the three special tokens, the 256 byte tokens and one token per script piece; the
// layers are all zero (the hidden state stays the token's one-hot embedding) and the output
// rows send every token outside the script to the first piece, each piece to the next one
// and the last piece to the end-of-sequence token. So whatever the prompt, a greedy answer
// is exactly the pieces joined, token by token.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace halvoren::testing {

// Token ids of these models: 0..2 the special tokens (2 is the end of sequence), 3 + b the
// byte b, then the pieces in order.
inline constexpr uint32_t scripted_byte_token(unsigned char b) { return 3u + b; }
inline constexpr uint32_t kScriptedFirstPiece = 3 + 256;

// The output weight of `to` after `from`; the logit is that weight times the square root of
// the model's width (the RMS norm of a one-hot state), so only the current token counts.
using NextTokenWeight = std::function<float(uint32_t from, uint32_t to)>;

// Writes the model to `path` and returns the path. Pieces must be non-empty, without
// spaces (the vocabulary stores them as they are).
std::string write_scripted_model(const std::string& path, const std::vector<std::string>& pieces,
                                 const std::string& name);
// The same vocabulary and layers with every next-token weight given by `weight`.
std::string write_table_model(const std::string& path, const std::vector<std::string>& pieces, const std::string& name,
                              const NextTokenWeight& weight);

}  // namespace halvoren::testing
