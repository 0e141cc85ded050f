// Image chats through generate_chat on the shared pair: TinyStories-656K (hidden 128) with
// the tiny Gemma3 projector (16 rows of width 128 per image).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/runtime/chat/chat_template.h"
#include "engine/runtime/generation/generate_chat.h"
#include "engine/runtime/generation/multimodal_prompt.h"
#include "tests/support/base64.h"
#include "tests/engine/runtime/vision/png_builder.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using testing::base64;

// A 40 x 30 PNG data URL whose pixels follow `seed`.
std::string png_url(uint32_t seed) {
    // The spec's defaults apply for the rest: 8-bit RGB, not interlaced, one IDAT.
    testing::PngSpec spec;
    spec.width = 40;
    spec.height = 30;
    for (uint32_t y = 0; y < 30; ++y) {
        // Filter type 0 (None) opens each row, so the bytes after it are the pixel values
        // themselves.
        spec.raw.push_back(0);
        // Wraps modulo 256. Seed 3, row 1, byte 2 gives 6 + 7 + 93 = 106; another seed changes
        // both the slope and the offset, so the pictures differ.
        for (uint32_t x = 0; x < 40 * 3; ++x) spec.raw.push_back(static_cast<uint8_t>(x * seed + y * 7 + seed * 31));
    }
    return "data:image/png;base64," + base64(testing::make_png(spec));
}

// Temperature 0 leaves nothing to chance, which the tests need because they compare the texts of
// separate runs.
GenerationOptions greedy(uint64_t max_tokens) {
    GenerationOptions o;
    o.temperature = 0.0F;
    o.max_tokens = max_tokens;
    return o;
}

// Loads a new runtime for each test, so each begins with empty caches; the first test relies on
// that when it expects no reused tokens.
class MultimodalChat : public ::testing::Test {
protected:
    void SetUp() override {
        auto model = testing::shared_model("TinyStories-656K-Q2_K.gguf");
        auto projector = testing::shared_model("mmproj-tinygemma3.gguf");
        if (!model || !projector) {
            if (testing::shared_required()) FAIL() << "shared models missing and HALVOREN_REQUIRE_SHARED=1";
            GTEST_SKIP() << "shared models not found under " << testing::shared_dir();
        }
        ModelLoadOptions load = default_model_load_options();
        // LongPromptIsCutToTheContext expects exactly this number of prompt tokens, so the two
        // values must change together.
        load.context_len = 256;
        load.compute_threads = 2;
        load.mmproj_path = *projector;
        auto rt = load_model(*model, load);
        ASSERT_TRUE(rt.has_value()) << rt.error().message();
        // Stops here if the projector did not load, before the image tests fail with less telling
        // errors.
        ASSERT_TRUE(rt->vision().has_value());
        runtime_.emplace(std::move(*rt));
    }

    // Optional because the runtime exists only after SetUp has loaded it; a skipped or failed
    // SetUp leaves it empty.
    std::optional<ModelRuntime> runtime_;
};

TEST_F(MultimodalChat, GreedyImageChatRepeatsAndImagesChangeTheLogits) {
    const std::vector<ChatMessage> chat{{ChatRole::User, "What is in the picture?", {png_url(3)}}};
    auto first = generate_chat(*runtime_, chat, greedy(12));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_GT(first->generated_tokens, 0U);
    EXPECT_EQ(first->prefix_cache_tokens, 0U);
    // The image's 16 rows sit in the cache under the placeholder of image 0.
    const std::vector<uint32_t> cached = runtime_->cached_tokens();
    EXPECT_EQ(std::count(cached.begin(), cached.end(), 0xFFFFFFFFU), 16);
    EXPECT_GT(first->prompt_tokens, 16U);
    auto again = generate_chat(*runtime_, chat, greedy(12));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->text, first->text);
    EXPECT_EQ(again->generated_tokens, first->generated_tokens);
    // Nothing is reused although the same prompt has just run. Two different pictures both stand
    // in the cache as the same placeholder id, so equal ids do not prove equal images.
    EXPECT_EQ(again->prefix_cache_tokens, 0U);

    auto logits_for = [&](const std::string& image) {
        const std::vector<ChatMessage> m{{ChatRole::User, "Look.", {image}}};
        auto start = prefill_multimodal_prompt(*runtime_, m, greedy(1));
        // EXPECT and not ASSERT, since googletest's fatal assertions need a function that returns
        // void and this lambda returns a vector.
        EXPECT_TRUE(start.has_value()) << start.error().message();
        // A copy, so that the next prefill on the same runtime cannot change what is compared
        // below.
        return std::vector<float>(runtime_->logits().begin(), runtime_->logits().end());
    };
    const std::vector<float> a = logits_for(png_url(3));
    const std::vector<float> a2 = logits_for(png_url(3));
    const std::vector<float> b = logits_for(png_url(11));
    // Exact float equality is meant: the same image and text must give the same logits bit for
    // bit.
    EXPECT_EQ(a, a2);
    // Text and placeholder ids are the same in both prompts, so the difference has to come from
    // the image rows.
    EXPECT_NE(a, b);
}

TEST_F(MultimodalChat, SplicingOrderAndTypedMarkers) {
    // Two images in one message: text before the first marker, 16 rows of image 0, the
    // separator, 16 rows of image 1, then the rest.
    const std::vector<ChatMessage> two{{ChatRole::User, "Compare them.", {png_url(3), png_url(5)}}};
    auto start = prefill_multimodal_prompt(*runtime_, two, greedy(1));
    ASSERT_TRUE(start.has_value()) << start.error().message();
    const std::vector<uint32_t>& ids = runtime_->cached_tokens();
    const auto first0 = std::find(ids.begin(), ids.end(), 0xFFFFFFFFU);
    // Placeholder ids count down from the top of the 32-bit range: image 0 is 0xFFFFFFFF, image 1
    // is 0xFFFFFFFE.
    const auto first1 = std::find(ids.begin(), ids.end(), 0xFFFFFFFEU);
    ASSERT_NE(first0, ids.end());
    ASSERT_NE(first1, ids.end());
    EXPECT_TRUE(std::all_of(first0, first0 + 16, [](uint32_t id) { return id == 0xFFFFFFFFU; }));
    EXPECT_TRUE(std::all_of(first1, first1 + 16, [](uint32_t id) { return id == 0xFFFFFFFEU; }));
    EXPECT_GT(first1 - first0, 16);  // the line break between the markers
    // The history leaves out the 2 x 16 = 32 image rows, which are no text tokens, while the start
    // position counts them because they take up places in the context.
    EXPECT_EQ(start->history.size(), ids.size() - 32);
    EXPECT_EQ(start->start_position, ids.size());

    // A marker typed into the text is removed: the same ids as without it.
    const std::string marker(kImageMarker);
    const std::vector<ChatMessage> typed{{ChatRole::User, "Describe" + marker + " it" + marker, {png_url(3)}}};
    const std::vector<ChatMessage> plain{{ChatRole::User, "Describe it", {png_url(3)}}};
    auto t = generate_chat(*runtime_, typed, greedy(8));
    ASSERT_TRUE(t.has_value()) << t.error().message();
    // Copied before the second chat runs and changes the cache.
    const std::vector<uint32_t> typed_ids = runtime_->cached_tokens();
    auto p = generate_chat(*runtime_, plain, greedy(8));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(runtime_->cached_tokens(), typed_ids);
    EXPECT_EQ(t->text, p->text);
    // Taking out the inner marker joins the two halves around it into a new marker, so one pass is
    // not enough: the result must be free of that one too. The "b" is a literal of its own because
    // \x81b would be read as one longer hex escape.
    EXPECT_EQ(strip_image_markers("a\xEE\x80\x80HALVOREN_" + marker + "IMG\xEE\x80\x81" + "b"), "ab");
}

TEST_F(MultimodalChat, BadSecondImageLeavesTheCachesAlone) {
    // Fills the cache first, so that there is something a failed request could damage.
    auto text = generate_chat(*runtime_, std::vector<ChatMessage>{{ChatRole::User, "Once upon a time", {}}}, greedy(6));
    ASSERT_TRUE(text.has_value()) << text.error().message();
    const std::vector<uint32_t> cached = runtime_->cached_tokens();
    const uint64_t kv = runtime_->kv_len();
    ASSERT_FALSE(cached.empty());
    // The first image is good and the second is not. The request must fail before the good one has
    // changed the token list or the KV length.
    const std::vector<ChatMessage> chat{{ChatRole::User, "Two pictures", {png_url(3), "data:image/gif;base64,R0lGODlh"}}};
    auto r = generate_chat(*runtime_, chat, greedy(6));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "HTTP server error: unsupported image format; send PNG, BMP, or PPM (Halvoren Studio automatically "
              "converts JPG/WebP to PNG)");
    EXPECT_EQ(runtime_->cached_tokens(), cached);
    EXPECT_EQ(runtime_->kv_len(), kv);

    // After an image request a text request reuses at most what came before the image.
    auto image = generate_chat(*runtime_, std::vector<ChatMessage>{{ChatRole::User, "Hi", {png_url(2)}}}, greedy(4));
    ASSERT_TRUE(image.has_value()) << image.error().message();
    const auto& ids = runtime_->cached_tokens();
    // Worked out as a number before the next chat changes the cache.
    const uint64_t before_image = std::find(ids.begin(), ids.end(), 0xFFFFFFFFU) - ids.begin();
    auto after = generate_chat(*runtime_, std::vector<ChatMessage>{{ChatRole::User, "Hi", {}}}, greedy(4));
    ASSERT_TRUE(after.has_value()) << after.error().message();
    // An upper bound, not an equality, because the two prompts may already differ ahead of the
    // image.
    EXPECT_LE(after->prefix_cache_tokens, before_image);
}

TEST_F(MultimodalChat, LongPromptIsCutToTheContext) {
    std::string long_text;
    // 120 times 6 words is 720 words, far more than the 256 places of the context.
    for (int i = 0; i < 120; ++i) long_text += "the cat sat on the mat ";
    const std::vector<ChatMessage> chat{{ChatRole::User, long_text, {png_url(4)}}};
    auto r = generate_chat(*runtime_, chat, greedy(20));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->prompt_tokens, 256U);
    // The cut prompt fills the whole context, so none of the 20 requested tokens has room. That is
    // a normal result with ContextFull as its reason, not an error.
    EXPECT_EQ(r->generated_tokens, 0U);
    EXPECT_EQ(r->finish_reason, FinishReason::ContextFull);
}

TEST(MultimodalChatRefusals, TextOnlyModelAndWidthMismatch) {
    HALVOREN_SHARED_MODEL(path, "stories260K.gguf");
    ModelLoadOptions load = default_model_load_options();
    load.context_len = 128;
    load.compute_threads = 1;
    const std::vector<ChatMessage> chat{{ChatRole::User, "What is this?", {png_url(3)}}};

    // Alone in a folder the model finds no projector.
    testing::TempDir dir;
    const std::string alone = dir.file("stories260K.gguf");
    std::filesystem::create_symlink(path, alone);
    auto text_only = load_model(alone, load);
    ASSERT_TRUE(text_only.has_value()) << text_only.error().message();
    ASSERT_FALSE(text_only->vision().has_value());
    // Puts tokens in the cache, so the comparison after the refused image request has something to
    // compare.
    auto warm = generate_chat(*text_only, std::vector<ChatMessage>{{ChatRole::User, "Hello", {}}}, greedy(3));
    ASSERT_TRUE(warm.has_value());
    const std::vector<uint32_t> cached = text_only->cached_tokens();
    auto r = generate_chat(*text_only, chat, greedy(4));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "HTTP server error: active model has no vision projector (mmproj.gguf) loaded; switch to a Vision model "
              "(e.g. SmolVLM 256M/500M or Gemma 3 4B Vision) in Model Hub");
    // The refusal must come before the prompt touches the cache.
    EXPECT_EQ(text_only->cached_tokens(), cached);

    // Paired with the 128-wide projector, the 64-wide model is refused at load, not at
    // every image.
    HALVOREN_SHARED_MODEL(projector, "mmproj-tinygemma3.gguf");
    // The other options stay as they were, so the projector named here and the model's original
    // path are what differ from the load that worked.
    load.mmproj_path = projector;
    auto paired = load_model(path, load);
    ASSERT_FALSE(paired.has_value());
    EXPECT_EQ(paired.error().message(),
              "HTTP server error: vision projector output dim (128) does not match active LLM hidden_dim (64); "
              "please pair matching model and mmproj files");
}

}  // namespace
}  // namespace halvoren
