// load_model on small written models: what the load decides from the file's metadata.
#include "engine/runtime/model/model_runtime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/fifo_reader_guard.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::GgufWriter;
namespace ggml_id = testing::ggml_id;

// Knobs for the written model. Embedding rows and tokenizer size are separate so that a test can
// make them disagree, and a tokenizer size of nullopt leaves out the tokenizer keys altogether.
struct TinyModel {
    uint64_t embedding_rows = 32;
    std::optional<uint64_t> tokenizer_tokens = 32;
    std::optional<std::string> name;
    uint32_t layers = 2;
};

// A llama-shaped model of width 64 whose weights are all zero: enough to load and run.
GgufWriter tiny_model(const TinyModel& m) {
    GgufWriter w;
    w.kv_string("general.architecture", "llama");
    if (m.name) w.kv_string("general.name", *m.name);
    w.kv_u32("llama.block_count", m.layers)
        .kv_u32("llama.context_length", 128)
        .kv_u32("llama.embedding_length", 64)
        .kv_u32("llama.feed_forward_length", 128)
        .kv_u32("llama.attention.head_count", 4)
        .kv_u32("llama.attention.head_count_kv", 2);
    if (m.tokenizer_tokens) {
        std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
        // Fills up after the three special tokens with "t3", "t4" and so on, so the number in a
        // token's text is its id. A size below three would still give three tokens.
        for (uint64_t i = tokens.size(); i < *m.tokenizer_tokens; ++i) tokens.push_back("t" + std::to_string(i));
        w.kv_string("tokenizer.ggml.model", "llama")
            .kv_string_array("tokenizer.ggml.tokens", tokens)
            .kv_f32_array("tokenizer.ggml.scores", std::vector<float>(tokens.size(), 0.0f));
    }
    // Dimensions are listed with the row width first: 64 values per row, one row per token.
    w.tensor("token_embd.weight", {64, m.embedding_rows}, ggml_id::kF32);
    w.tensor("output_norm.weight", {64}, ggml_id::kF32);
    for (uint32_t l = 0; l < m.layers; ++l) {
        // Block numbers run from 0 without gaps and match the block count written above.
        const std::string p = "blk." + std::to_string(l) + ".";
        w.tensor(p + "attn_norm.weight", {64}, ggml_id::kF32);
        w.tensor(p + "attn_q.weight", {64, 64}, ggml_id::kF32);
        // Keys and values are narrower than queries: 64 / 4 heads = 16 per head, times 2 KV heads
        // = 32.
        w.tensor(p + "attn_k.weight", {64, 32}, ggml_id::kF32);
        w.tensor(p + "attn_v.weight", {64, 32}, ggml_id::kF32);
        w.tensor(p + "attn_output.weight", {64, 64}, ggml_id::kF32);
        w.tensor(p + "ffn_norm.weight", {64}, ggml_id::kF32);
        w.tensor(p + "ffn_gate.weight", {64, 128}, ggml_id::kF32);
        w.tensor(p + "ffn_up.weight", {64, 128}, ggml_id::kF32);
        w.tensor(p + "ffn_down.weight", {128, 64}, ggml_id::kF32);
    }
    return w;
}

// Keeps the small loads to one thread. The F32 cache precision set here is also what the draft
// test expects to read back from the draft.
ModelLoadOptions small_options() {
    ModelLoadOptions o = default_model_load_options();
    o.compute_threads = 1;
    o.kv_precision = KvPrecision::F32;
    return o;
}

TEST(ModelLoad, VocabularyIsReconciledWithTheEmbedding) {
    testing::TempDir dir;
    struct Case {
        TinyModel model;
        uint64_t n_vocab;
        bool warns;
    };
    // When the two sizes differ the smaller one wins, whichever side it is on, and a warning is
    // printed. Without a tokenizer there is nothing to disagree with, so the 24 rows decide and no
    // warning appears.
    const Case cases[] = {
        {{.embedding_rows = 32, .tokenizer_tokens = 32}, 32, false},
        {{.embedding_rows = 32, .tokenizer_tokens = 40}, 32, true},
        {{.embedding_rows = 40, .tokenizer_tokens = 32}, 32, true},
        {{.embedding_rows = 24, .tokenizer_tokens = std::nullopt}, 24, false},  // synthetic: one per row
    };
    for (const Case& c : cases) {
        // The same file is written again for each case. The runtime of the previous case has
        // already been destroyed by then, at the end of its loop pass.
        const std::string path = tiny_model(c.model).write(dir.file("m.gguf"));
        ::testing::internal::CaptureStderr();
        auto rt = load_model(path, small_options());
        // Capture ends before the first assertion, because an ASSERT that fails returns at once
        // and would leave stderr redirected.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(rt.has_value()) << rt.error().message();
        EXPECT_EQ(rt->n_vocab(), c.n_vocab);
        EXPECT_EQ(rt->logits().size(), c.n_vocab);
        EXPECT_EQ(err.find("but the model's vocabulary has") != std::string::npos, c.warns) << err;
        // An id past either table runs and yields logits of the reconciled size only.
        ASSERT_TRUE(rt->forward_token(39, 0, true).has_value());
        // Id 39 lies beyond the reconciled 32 or 24 in every case, although it is the last valid
        // index of a table with 40 entries.
        EXPECT_EQ(rt->logits().size(), c.n_vocab);
        EXPECT_EQ(rt->cached_tokens().size(), 1u);
    }
}

TEST(ModelLoad, StateAfterLoadAndTheName) {
    testing::TempDir dir;
    struct Case {
        std::optional<std::string> general_name;
        const char* file;
        const char* name;
        const char* stem;
    };
    // A name that holds more than blanks is kept exactly, outer spaces included. A blank or absent
    // one falls back to the file name without its last extension, so "Foo.Q4_K_M.gguf" keeps its
    // "Q4_K_M", and ".gguf" has no extension to drop.
    const Case cases[] = {
        {"  Tiny Llama ", "Foo.Q4_K_M.gguf", "  Tiny Llama ", "Foo.Q4_K_M"},
        {" \t ", "Foo.Q4_K_M.gguf", "Foo.Q4_K_M", "Foo.Q4_K_M"},
        {std::nullopt, ".gguf", ".gguf", ".gguf"},
    };
    for (const Case& c : cases) {
        const std::string path = tiny_model({.name = c.general_name}).write(dir.file(c.file));
        ::testing::internal::CaptureStderr();
        auto rt = load_model(path, small_options());
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(rt.has_value()) << rt.error().message();
        EXPECT_EQ(rt->model_name(), c.name);
        // The pair holds the chosen name and the file stem, which are the same text when the name
        // itself came from the file.
        EXPECT_EQ(rt->match_names(), std::make_pair(std::string(c.name), std::string(c.stem)));
        EXPECT_EQ(rt->model_path(), path);
        EXPECT_EQ(rt->kv_len(), 0u);
        EXPECT_TRUE(rt->cached_tokens().empty());
        // The hidden state has the model's width of 64 and starts out as zeros, before a pass has
        // run.
        EXPECT_EQ(std::vector<float>(rt->hidden().begin(), rt->hidden().end()), std::vector<float>(64, 0.0f));
        EXPECT_EQ(rt->layer_order(), (std::vector<uint32_t>{0, 1}));
        EXPECT_EQ(rt->status(), "no-cuda");
        EXPECT_FALSE(rt->gpu_resident());
        EXPECT_TRUE(rt->keep_layers_warm());
        // The context is held to the 128 that the model's metadata gives.
        EXPECT_EQ(rt->context_len(), 128u);
        EXPECT_EQ(rt->draft(), nullptr);
    }
}

TEST(ModelLoad, DraftModel) {
    testing::TempDir dir;
    // The two models differ in layer count, so the layer order below shows which file the draft
    // came from.
    const std::string main_path = tiny_model({.layers = 2}).write(dir.file("main.gguf"));
    const std::string draft_path = tiny_model({.layers = 1}).write(dir.file("draft.gguf"));
    ModelLoadOptions o = small_options();
    o.context_len = 64;
    // Above the upper bound on purpose: 40 is cut to 16.
    o.draft_tokens = 40;
    o.draft_path = draft_path;
    ::testing::internal::CaptureStderr();
    auto rt = load_model(main_path, o);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rt.has_value()) << rt.error().message();
    EXPECT_EQ(rt->draft_tokens(), 16u);
    ASSERT_NE(rt->draft(), nullptr);
    EXPECT_EQ(rt->draft()->layer_order().size(), 1u);
    EXPECT_EQ(rt->draft()->context_len(), 64u);  // the main model's context
    EXPECT_EQ(rt->draft()->kv_precision(), KvPrecision::F32);
    EXPECT_EQ(rt->draft()->draft(), nullptr);

    // An embedding leaves no prefix behind in the model or its draft.
    const uint32_t prompt[] = {1, 5, 6};
    // Both caches are filled first, since finding them empty after the embedding would otherwise
    // prove nothing.
    ASSERT_TRUE(rt->forward_tokens(prompt, 0, true).has_value());
    ASSERT_TRUE(rt->draft()->forward_tokens(prompt, 0, true).has_value());
    auto embedded = rt->embed_text("t5t6");
    ASSERT_TRUE(embedded.has_value()) << embedded.error().message();
    EXPECT_EQ(rt->kv_len(), 0u);
    EXPECT_TRUE(rt->draft()->cached_tokens().empty());
    EXPECT_EQ(rt->draft()->kv_len(), 0u);

    // The lower bound holds even when no draft is loaded: 0 becomes 1.
    o.draft_tokens = 0;
    o.draft_path.reset();
    auto alone = load_model(main_path, o);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone->draft_tokens(), 1u);

    // A draft that cannot be loaded fails the whole load with its own error.
    o.draft_path = dir.file("missing.gguf");
    auto failed = load_model(main_path, o);
    ASSERT_FALSE(failed.has_value());
    // The kind sets this failure apart from the InvalidConfig that unusable metadata gives.
    EXPECT_EQ(failed.error().kind(), RuntimeError::Kind::Core);
}

TEST(ModelLoad, VisionProjectorIsOptional) {
    testing::TempDir dir;
    const std::string path = tiny_model({}).write(dir.file("m.gguf"));
    ModelLoadOptions o = small_options();
    ::testing::internal::CaptureStderr();
    auto none = load_model(path, o);  // nothing beside it
    o.mmproj_path = dir.file("absent-mmproj.gguf");
    auto missing = load_model(path, o);
    // An explicit path that is missing or holds the wrong kind of file costs the model its vision,
    // but the load still succeeds.
    o.mmproj_path = path;  // a language model is not a projector
    auto wrong = load_model(path, o);
    (void)::testing::internal::GetCapturedStderr();
    for (auto* rt : {&none, &missing, &wrong}) {
        ASSERT_TRUE(rt->has_value()) << rt->error().message();
        EXPECT_FALSE((*rt)->vision().has_value());
    }

    // The shared projector gives 128 values per image token: it fits the 128-wide
    // TinyStories-656K, not this 64-wide model.
    HALVOREN_SHARED_MODEL(mmproj, "mmproj-tinygemma3.gguf");
    HALVOREN_SHARED_MODEL(wide, "TinyStories-656K-Q2_K.gguf");
    o.mmproj_path = mmproj;
    ::testing::internal::CaptureStderr();
    // The same projector is requested for both models. A width of 128 fits the first, while the
    // 64-wide one must fail to load, because a readable projector of the wrong width was asked for
    // by name.
    auto with = load_model(wide, o);
    auto unfit = load_model(path, o);
    // Found beside the model rather than asked for, it is left out.
    std::filesystem::copy_file(mmproj, dir.file("mmproj-tinygemma3.gguf"));
    // Clearing the path makes the load look beside the model. The copy is made only now because
    // the earlier loads, the first one above all, count on a folder without a projector.
    o.mmproj_path.reset();
    auto beside = load_model(path, o);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(with.has_value()) << with.error().message();
    ASSERT_TRUE(with->vision().has_value());
    EXPECT_EQ(with->vision()->kind, ProjectorKind::Gemma3);
    ASSERT_FALSE(unfit.has_value());
    // The whole message is compared, so both widths and their order are fixed by this test.
    EXPECT_EQ(unfit.error().message(),
              "HTTP server error: vision projector output dim (128) does not match active LLM hidden_dim (64); please "
              "pair matching model and mmproj files");
    ASSERT_TRUE(beside.has_value()) << beside.error().message();
    EXPECT_FALSE(beside->vision().has_value());
}

// A copy of a model file with one u32 metadata value replaced in place.
std::string patched_u32_copy(const std::string& from, const std::string& to, std::string_view key, uint32_t value) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A GGUF key is stored as a 64-bit length followed by its characters. Searching for both
    // together keeps a key from matching inside a longer one, as "llama.attention.head_count"
    // would inside "llama.attention.head_count_kv". Copying the length as raw bytes relies on a
    // little-endian host.
    std::string record(8, '\0');
    const uint64_t length = key.size();
    std::memcpy(record.data(), &length, 8);
    record += key;
    const size_t at = bytes.find(record);
    EXPECT_NE(at, std::string::npos) << key;
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded above
    // and the function leaves here by hand, without writing a file.
    if (at == std::string::npos) return to;
    // The value's type id follows the key directly, four bytes long, and the value comes after it.
    const size_t type_at = at + record.size();
    uint32_t type = 0;
    std::memcpy(&type, bytes.data() + type_at, 4);
    EXPECT_EQ(type, 4u) << key << " is not a u32";
    // Four bytes replace four bytes, so the file keeps its size and no tensor offset moves.
    std::memcpy(bytes.data() + type_at + 4, &value, 4);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the caller loads it.
    std::ofstream(to, std::ios::binary) << bytes;
    return to;
}

TEST(ModelLoad, SizeKeysBeyondTheTensorsFailTheLoad) {
    HALVOREN_SHARED_MODEL(stories, "stories260K.gguf");
    testing::TempDir dir;
    struct Case {
        const char* key;
        uint32_t value;
        const char* message;
    };
    // Each value is far above what the weights support, and the load has to notice by comparing it
    // with the tensor shapes. The message names the key, both numbers and the tensor that gave the
    // second one.
    const Case cases[] = {
        {"llama.feed_forward_length", 1'000'000'000,
         "`llama.feed_forward_length` is 1000000000 but the tensors give 172 (blk.0.ffn_gate.weight)"},
        {"llama.attention.head_count_kv", 4'000'000,
         "`llama.attention.head_count_kv` is 4000000 but the tensors give 4 (blk.0.attn_k.weight)"},
    };
    for (const Case& c : cases) {
        const std::string path = patched_u32_copy(stories, dir.file("patched.gguf"), c.key, c.value);
        auto rt = load_model(path, small_options());
        ASSERT_FALSE(rt.has_value()) << c.key;
        EXPECT_EQ(rt.error().kind(), RuntimeError::Kind::InvalidConfig);
        // Searches within the message, so other text may surround the part that is checked.
        EXPECT_NE(rt.error().message().find(c.message), std::string::npos) << rt.error().message();
    }
}

TEST(ModelLoad, TensorsReadWholeMustBeStoredInTheFile) {
    // 16 GiB of token_embd in a sparse file: the table's claim is refused before the load
    // reads (and allocates) a byte of it.
    testing::TempDir dir;
    // 2^26 rows of 64 floats at 4 bytes each are 2^34 bytes, the 17179869184 in the expected
    // message.
    constexpr uint64_t kRows = uint64_t{1} << 26;
    GgufWriter w = tiny_model({.embedding_rows = kRows});
    w.data_size(4096);
    const auto built = w.build();
    const std::string path = dir.file("sparse.gguf");
    testing::write_file(path, built.bytes);
    // Extends the file past the end of the claimed tensor, with 1 MiB to spare. Its length alone
    // therefore looks sufficient, and only a check of the bytes really stored can refuse it.
    std::filesystem::resize_file(path, built.data_offset + 64 * 4 * kRows + (uint64_t{1} << 20));
    auto rt = load_model(path, small_options());
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error().kind(), RuntimeError::Kind::InvalidConfig);
    // The expected text stops before the stored size, which depends on the file system.
    EXPECT_NE(rt.error().message().find("`token_embd.weight` needs 17179869184 bytes but its file stores "),
              std::string::npos)
        << rt.error().message();
}

TEST(ModelLoad, FilesThatAreNotRegularAreRefusedAtOnce) {
    testing::TempDir dir;
    // A valid model, so that in the projector and draft rows the special file is the one thing
    // that can go wrong.
    const std::string model = tiny_model({}).write(dir.file("m.gguf"));
    const std::string fifo = dir.file("fifo.gguf");
    // Opening a FIFO for reading normally blocks until a writer appears, so a load that opened it
    // without checking the file type first would hang.
    ASSERT_TRUE(testing::make_fifo(fifo));
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> mmproj, draft;
        bool loads;  // a projector that cannot be opened only means no vision
    };
    const Case cases[] = {
        {"model", fifo, std::nullopt, std::nullopt, false},
        {"device as model", "/dev/zero", std::nullopt, std::nullopt, false},
        {"folder as model", dir.path(), std::nullopt, std::nullopt, false},
        {"projector", model, fifo, std::nullopt, true},
        {"draft", model, std::nullopt, fifo, false},
    };
    for (const Case& c : cases) {
        ModelLoadOptions o = small_options();
        o.mmproj_path = c.mmproj;
        o.draft_path = c.draft;
        // Starts empty and is filled inside the lambda, so the result outlives the guarded call
        // and a load that never finished can be told apart.
        std::optional<std::expected<ModelRuntime, RuntimeError>> rt;
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(testing::returns_without_a_writer(fifo, [&] { rt.emplace(load_model(c.path, o)); })) << c.what;
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(rt.has_value());
        EXPECT_EQ(rt->has_value(), c.loads) << c.what;
        if (c.loads) {
            EXPECT_FALSE((*rt)->vision().has_value());
        } else {
            // The error must name the file at fault: the draft where a row sets one, otherwise the
            // model.
            const std::string named = c.draft ? *c.draft : c.path;
            EXPECT_NE(rt->error().message().find(named + " is not a regular file"), std::string::npos)
                << c.what << ": " << rt->error().message();
        }
    }
}

}  // namespace
}  // namespace halvoren
