/*
 * Pins down how command-line words become option structs for the run, chat and gateway commands.
 * The first tests call the single-value parsers, which return an empty optional for text they
 * refuse. The later ones feed whole argument lists through the command parsers and check the
 * stored value together with option_error, notes or unknown_options, so both the fallback and the
 * message are fixed. A command's arguments are read by two scans, one for its own options and one
 * for the model load options, and several cases depend on how the two see the same words. Error
 * texts are compared in full, so rewording a message means changing it here too.
 */
#include "apps/halvoren/command_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace halvoren {
namespace {

using Args = std::vector<std::string>;

// Fixes the command to Run, so the defaults seen through this helper are run's, such as 128 max
// tokens. Chat cases call the parser directly because their defaults and known options differ.
GenerationCommandOptions run_options(const Args& args) {
    return parse_generation_command_options(GenerationCommand::Run, args);
}

TEST(CommandOptions, CountAndFractionFormats) {
    struct CountCase {
        const char* text;
        std::optional<uint64_t> want;
    };
    // The whole text must be decimal digits with at most one leading plus. 18446744073709551615 is
    // the largest uint64_t; one more is refused instead of wrapping to 0.
    const CountCase counts[] = {
        {"0", 0}, {"+7", 7}, {"007", 7}, {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
        {"-5", std::nullopt}, {"", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt},
        {"1e3", std::nullopt}, {"++1", std::nullopt},
    };
    // Both sides are optionals, so a parsed 0 and a refused text stay distinct. The streamed text
    // names the failing row.
    for (const CountCase& c : counts) EXPECT_EQ(parse_option_count(c.text), c.want) << c.text;

    struct FractionCase {
        const char* text;
        std::optional<double> want;
    };
    // Infinity is accepted at this level, and 1e400 becomes infinity because it is beyond the
    // largest double, about 1.8e308. Range limits belong to the individual options, not to this
    // parser.
    const FractionCase fractions[] = {
        {"0.7", 0.7}, {"-1", -1.0}, {"+2.5", 2.5}, {"1.", 1.0}, {".5", 0.5}, {"1e-3", 1e-3},
        {"2E2", 200.0}, {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"1e400", INFINITY},
        {"abc", std::nullopt}, {"", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt},
        {"0x10", std::nullopt}, {" 1", std::nullopt}, {"1,5", std::nullopt},
    };
    for (const FractionCase& c : fractions) EXPECT_EQ(parse_option_real(c.text), c.want) << c.text;
    // NaN is unequal to itself, so it can't be a row in the table above. The ASSERT ends the test
    // before an empty optional could be dereferenced.
    ASSERT_TRUE(parse_option_real("NaN").has_value());
    EXPECT_TRUE(std::isnan(*parse_option_real("NaN")));
}

TEST(CommandOptions, KvPrecisionNames) {
    EXPECT_EQ(parse_kv_precision("f32"), KvPrecision::F32);
    EXPECT_EQ(parse_kv_precision("F16"), KvPrecision::F16);
    // Surrounding spaces and letter case are ignored, and q8_0 and q8 name the same precision.
    // Text that is blank after trimming is refused like an unknown name.
    EXPECT_EQ(parse_kv_precision("  Q8_0 "), KvPrecision::Q8);
    EXPECT_EQ(parse_kv_precision("q8"), KvPrecision::Q8);
    EXPECT_EQ(parse_kv_precision("q4"), std::nullopt);
    EXPECT_EQ(parse_kv_precision("   "), std::nullopt);
}

TEST(CommandOptions, ProfilesAndDraftOptions) {
    const ModelLoadOptions balanced = parse_model_load_options({});
    EXPECT_EQ(balanced.profile, RuntimeProfile::Balanced);
    EXPECT_EQ(balanced.context_len, std::nullopt);
    EXPECT_EQ(balanced.kv_precision, KvPrecision::F16);
    EXPECT_EQ(balanced.io_workers, 2u);
    EXPECT_TRUE(balanced.evict_os_cache);
    // This exact match needs the field to keep double precision: 0.15f widened to double would not
    // equal 0.15.
    EXPECT_EQ(balanced.vram_reserve_fraction, 0.15);
    EXPECT_EQ(balanced.ram_reserve_fraction, 0.2);
    EXPECT_EQ(balanced.draft_tokens, 5u);
    EXPECT_EQ(balanced.mmproj_path, std::nullopt);
    EXPECT_EQ(balanced.gpu_min_elements, 32'768u);

    // "lite" is another name for eco, matched after trimming and lowering case.
    const ModelLoadOptions eco = parse_model_load_options(Args{"--profile", " LITE "});
    EXPECT_EQ(eco.profile, RuntimeProfile::Eco);
    EXPECT_EQ(eco.context_len, 2048u);
    EXPECT_EQ(eco.kv_precision, KvPrecision::Q8);
    EXPECT_EQ(eco.ram_reserve_fraction, 0.3);

    // The later --profile decides: the context is hpc's 8192, not eco's 2048. "datacenter" is
    // another name for hpc.
    const ModelLoadOptions hpc = parse_model_load_options(Args{"--profile", "eco", "--profile", "datacenter"});
    EXPECT_EQ(hpc.profile, RuntimeProfile::Hpc);
    EXPECT_EQ(hpc.context_len, 8192u);
    EXPECT_EQ(hpc.io_workers, 4u);
    EXPECT_FALSE(hpc.evict_os_cache);

    // An unknown profile falls back to balanced in the load options; the command parse is where
    // the mistake is reported.
    EXPECT_EQ(parse_model_load_options(Args{"--profile", "turbo"}).profile, RuntimeProfile::Balanced);
    EXPECT_EQ(run_options({"--profile", "turbo"}).option_error, "--profile expects eco, balanced or hpc, got 'turbo'");
    // Too many draft tokens is the lenient case: 99 is lowered to 16 and leaves a note, not an
    // error. 16 itself passes silently, while 0 is refused.
    EXPECT_EQ(parse_model_load_options(Args{"--draft-tokens", "99"}).draft_tokens, 16u);
    EXPECT_EQ(run_options({"--draft-tokens", "99"}).notes,
              Args{"--draft-tokens 99 is more than the 16 a round can draft; using 16"});
    EXPECT_EQ(run_options({"--draft-tokens", "16"}).notes, Args{});
    EXPECT_EQ(run_options({"--draft-tokens", "0"}).option_error, "--draft-tokens expects a positive integer, got '0'");
    // --profile comes last on purpose, so a preset that overwrote the draft settings would show up
    // here.
    const ModelLoadOptions paths =
        parse_model_load_options(Args{"--mmproj", "p.gguf", "--draft-model", "d.gguf", "--draft-tokens", "3", "--profile", "hpc"});
    EXPECT_EQ(paths.mmproj_path, std::string("p.gguf"));
    EXPECT_EQ(run_options({"--mmproj", ""}).option_error, "--mmproj expects a file path, got ''");
    EXPECT_EQ(paths.draft_path, std::string("d.gguf"));
    EXPECT_EQ(paths.draft_tokens, 3u);  // a preset leaves the draft settings alone
}

TEST(CommandOptions, RunDefaultsAndScanRule) {
    const GenerationCommandOptions d = run_options({});
    EXPECT_EQ(d.prompt, "");
    EXPECT_FALSE(d.chat_template);
    EXPECT_EQ(d.generation.max_tokens, 128u);
    EXPECT_EQ(d.generation.top_k, 40u);
    EXPECT_EQ(d.generation.repeat_window, 64u);
    EXPECT_EQ(d.generation.seed, 42u);
    // The f suffix matters: these fields hold float values, and 0.7f does not equal the double
    // 0.7.
    EXPECT_EQ(d.generation.temperature, 0.7f);
    EXPECT_EQ(d.generation.top_p, 0.9f);
    EXPECT_EQ(d.generation.min_p, 0.05f);
    EXPECT_EQ(d.generation.repeat_penalty, 1.1f);
    EXPECT_TRUE(d.generation.stop.empty());
    EXPECT_FALSE(d.generation.json_mode);
    EXPECT_EQ(d.generation.add_bos, 2);

    EXPECT_EQ(run_options({"--max-tokens", "0"}).generation.max_tokens, 128u);
    EXPECT_EQ(run_options({"--max-tokens", "0"}).option_error, "--max-tokens expects a positive integer, got '0'");
    EXPECT_EQ(run_options({"-n", "7"}).generation.max_tokens, 7u);
    // A bad numeric value keeps the default and is the command's option error.
    const GenerationCommandOptions negative = run_options({"--max-tokens", "-5"});
    EXPECT_EQ(negative.generation.max_tokens, 128u);
    EXPECT_EQ(negative.option_error, "--max-tokens expects a positive integer, got '-5'");
    EXPECT_EQ(run_options({"--max-tokens", "3"}).option_error, std::nullopt);
    // Zero leaves the length unset, as if --ctx were absent. The smallest length taken is 33, so
    // 32 and 33 test both sides of the limit.
    EXPECT_EQ(run_options({"--ctx", "0"}).load.context_len, std::nullopt);
    EXPECT_EQ(run_options({"--ctx", "32"}).option_error, "--ctx expects an integer from 33 to 4294967295, got '32'");
    EXPECT_EQ(run_options({"--ctx", "33"}).load.context_len, 33u);
    EXPECT_EQ(run_options({"--ring-slots", "0"}).option_error, "--ring-slots expects a positive integer, got '0'");
    // Zero is a valid top-k, unlike --max-tokens, which needs at least 1.
    EXPECT_EQ(run_options({"--top-k", "0"}).generation.top_k, 0u);
    // Out of range is refused, never bent into range: the default stays.
    EXPECT_EQ(run_options({"--temp", "-1"}).generation.temperature, 0.7f);
    EXPECT_EQ(run_options({"--temp", "-1"}).option_error, "--temp expects a number of at least 0, got '-1'");
    // "nan" parses as a number, so the range check has to catch it. Every ordered comparison with
    // NaN is false, so a test written as value < 0 would let it through.
    EXPECT_EQ(run_options({"--temp", "nan"}).option_error, "--temp expects a number of at least 0, got 'nan'");
    EXPECT_EQ(run_options({"--temp", "0"}).generation.temperature, 0.0f);
    EXPECT_EQ(run_options({"--temp", "warm"}).generation.temperature, 0.7f);
    EXPECT_EQ(run_options({"--temp", "warm"}).option_error, "--temp expects a number of at least 0, got 'warm'");
    EXPECT_EQ(run_options({"--seed", "+7"}).generation.seed, 7u);
    // One above the uint64_t maximum: the seed stays at its default 42 instead of wrapping to 0.
    EXPECT_EQ(run_options({"--seed", "18446744073709551616"}).generation.seed, 42u);
    EXPECT_TRUE(run_options({"--seed", "18446744073709551616"}).option_error);
    EXPECT_EQ(run_options({"--top-p", "-3"}).option_error, "--top-p expects a number from 0 to 1, got '-3'");
    EXPECT_EQ(run_options({"--top-p", "0.25"}).generation.top_p, 0.25f);
    EXPECT_EQ(run_options({"--threads", "0"}).load.compute_threads, 0u);
    EXPECT_FALSE(run_options({"--no-gpu"}).load.use_gpu);
    EXPECT_EQ(run_options({"--kv-prec", "q4"}).load.kv_precision, KvPrecision::F16);
    // A last numeric option without its value is an error too; later occurrences win.
    EXPECT_EQ(run_options({"--seed", "1", "--seed"}).generation.seed, 1u);
    // A missing value reads "got nothing", while an empty one is quoted as ''. The error does not
    // undo the earlier valid seed.
    EXPECT_EQ(run_options({"--seed", "1", "--seed"}).option_error, "--seed expects a non-negative integer, got nothing");
    EXPECT_EQ(run_options({"-p", "a", "--prompt", "b"}).prompt, "b");
    // A bad value is taken with its option (never read as an option of its own), and the
    // first bad value is the one reported.
    const GenerationCommandOptions swallowed = run_options({"--top-k", "--seed", "9", "--ctx", "x"});
    // --top-k takes "--seed" as its value, which leaves "9" as a stray word, so the seed stays 42.
    // --ctx then fails on "x", but the earlier error is kept.
    EXPECT_EQ(swallowed.generation.seed, 42u);
    EXPECT_EQ(swallowed.option_error, "--top-k expects a non-negative integer, got '--seed'");
    // A named value nobody knows is an error as well.
    EXPECT_EQ(run_options({"--kv-prec", "q4"}).option_error, "--kv-prec expects f32, f16 or q8, got 'q4'");

    const GenerationCommandOptions sys = run_options({"--system", "be brief", "-p", "hi"});
    EXPECT_EQ(sys.system, std::string("be brief"));
    // Giving a system prompt turns the chat template on without --chat.
    EXPECT_TRUE(sys.chat_template);
    EXPECT_TRUE(run_options({"--chat"}).chat_template);
}

TEST(CommandOptions, ScansAreIndependentAndOverridesWin) {
    // The two scans read these words differently. The run scan takes "--profile" as the prompt
    // text; the load scan does not pair --prompt with a value, so it reaches --profile and reads
    // eco.
    const GenerationCommandOptions o = run_options({"--prompt", "--profile", "eco"});
    EXPECT_EQ(o.prompt, "--profile");
    EXPECT_EQ(o.load.profile, RuntimeProfile::Eco);

    // Both orders must agree: an explicit --kv-prec beats eco's q8 even when the profile comes
    // later, while settings not named, such as the 2048 context, still come from the preset.
    for (const Args& args : {Args{"--profile", "eco", "--kv-prec", "f32"}, Args{"--kv-prec", "f32", "--profile", "eco"}}) {
        const GenerationCommandOptions e = run_options(args);
        EXPECT_EQ(e.load.kv_precision, KvPrecision::F32);
        EXPECT_EQ(e.load.context_len, 2048u);
        EXPECT_EQ(e.load.io_workers, 2u);
    }
    EXPECT_EQ(run_options({"--ctx", "512", "--profile", "hpc"}).load.context_len, 512u);
    // The run scan skips --profile with its value, so "eco" is not read as a stray word.
    EXPECT_EQ(run_options({"--profile", "-p", "x"}).prompt, "");

    // chat knows neither --prompt nor --chat and defaults to 256 tokens.
    const GenerationCommandOptions chat =
        parse_generation_command_options(GenerationCommand::Chat, Args{"--prompt", "-n", "9"});
    // An unknown option is skipped alone, without the word after it. Had --prompt taken "-n" as
    // its value, max_tokens would have stayed at chat's 256.
    EXPECT_EQ(chat.prompt, "");
    EXPECT_EQ(chat.generation.max_tokens, 9u);
    EXPECT_EQ(parse_generation_command_options(GenerationCommand::Chat, Args{}).generation.max_tokens, 256u);
}

TEST(CommandOptions, GatewayOptions) {
    GatewayCommandOptions env;
    env.api_key = "from-env";
    // The last argument is the starting value for open_browser: false here, so only --open turns
    // it on.
    const auto parse = [&](const Args& args) { return parse_gateway_command_options(args, env, false); };
    const GatewayCommandOptions d = parse({});
    EXPECT_EQ(d.host, "127.0.0.1");
    EXPECT_EQ(d.port, 11434);
    EXPECT_EQ(d.read_timeout_secs, 30u);
    EXPECT_FALSE(d.open_browser);
    // 65536 is one past the highest port number, so the default stays; 0 is accepted as given.
    EXPECT_EQ(parse({"--port", "65536"}).port, 11434);
    EXPECT_EQ(parse({"--port", "0"}).port, 0);
    // The error quotes the text as typed, spaces included, whereas an accepted key is stored
    // trimmed.
    EXPECT_EQ(parse({"--api-key", "   "}).option_error, "--api-key expects a key, got '   '");
    EXPECT_EQ(parse({"--api-key", "  secret "}).api_key, std::string("secret"));
    // A word that looks like an option is refused as a key, while --prompt takes such a word as
    // plain text.
    EXPECT_EQ(parse({"--api-key", "--port", "0"}).option_error, "--api-key expects a key, got '--port'");
    EXPECT_EQ(parse({"--host", ""}).option_error, "--host expects a host name or address, got ''");
    EXPECT_EQ(parse({"--host"}).option_error, "--host expects a host name or address, got nothing");
    EXPECT_TRUE(parse({"--open"}).open_browser);
    EXPECT_TRUE(parse_gateway_command_options(Args{}, env, true).open_browser);
    const GatewayCommandOptions l = parse({"--profile", "eco", "--kv-prec", "f16", "--ctx", "64", "--no-gpu"});
    // Eco alone would give q8 and a 2048 context, so f16 and 64 show that explicit options beat
    // the preset for the gateway too.
    EXPECT_EQ(l.load.kv_precision, KvPrecision::F16);
    EXPECT_EQ(l.load.context_len, 64u);
    EXPECT_FALSE(l.load.use_gpu);

    ::setenv("HALVOREN_API_KEY", "  k1 ", 1);
    // The environment is shared by the whole process, so the variable is removed at the end to
    // keep it from reaching other tests.
    EXPECT_EQ(gateway_defaults_from_env().api_key, std::string("k1"));
    ::setenv("HALVOREN_API_KEY", " ", 1);
    // A blank variable counts as no key at all, not as an empty key.
    EXPECT_EQ(gateway_defaults_from_env().api_key, std::nullopt);
    ::unsetenv("HALVOREN_API_KEY");
}

// An element no scan of the command takes, as a name or as a value, and that looks like an
// option is collected for its warning; values and numbers are not options.
TEST(CommandOptions, UnknownOptionsAcrossBothScans) {
    struct Case {
        GenerationCommand command;
        Args args;
        Args unknown;
    };
    // Values count as taken even when they are bad: "-5" belongs to --max-tokens and is not
    // listed. An option known to either scan is not unknown, so --draft-tokens passes in a run.
    // Words without a dash, and a bare "-" or "--", do not look like options.
    const Case cases[] = {
        {GenerationCommand::Run, {"--prompt", "hi", "--max_tokens", "3"}, {"--max_tokens"}},
        {GenerationCommand::Run, {"--prompt", "--bogus", "--mmproj", "--also-a-value"}, {}},
        {GenerationCommand::Run, {"-p", "x", "--max-tokens", "-5", "--draft-tokens", "4", "-q"}, {"-q"}},
        {GenerationCommand::Run, {"--prompt", "x", "--profile", "nonsense", "--temp", "hot"}, {}},
        {GenerationCommand::Run, {"--kv-prec", "--bogus"}, {}},
        {GenerationCommand::Chat, {"--prompt", "x", "--chat", "--no-gpu"}, {"--prompt", "--chat"}},
        {GenerationCommand::Chat, {"--ctx", "12x", "stray", "--", "-"}, {}},
    };
    for (const auto& c : cases) {
        // The label reads args[0], so every row needs at least one argument.
        EXPECT_EQ(parse_generation_command_options(c.command, c.args).unknown_options, c.unknown) << c.args[0];
    }
    const auto gateway = parse_gateway_command_options(Args{"--open", "--portt", "1", "--port", "8080", "--api-key", "-k"},
                                                       GatewayCommandOptions{}, false);
    // The "1" after --portt is a stray word and is not listed, and "-k" is taken as the value of
    // --api-key.
    EXPECT_EQ(gateway.unknown_options, Args{"--portt"});
}

}  // namespace
}  // namespace halvoren
