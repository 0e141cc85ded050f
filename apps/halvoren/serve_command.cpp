/*
 * Starts the gateway: it settles the arguments, binds the port, loads a model if one was named,
 * announces itself and then serves. A step that fails on this path writes one error line through
 * fail() and ends the command with status 1. The model is held in a local `runtime` while the
 * banner reads it, then moves into the GatewaySlot that is handed to the server. The browser is
 * opened from a detached thread, which gets its own copy of the address.
 */
#include "apps/halvoren/serve_command.h"

#include <cerrno>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "apps/halvoren/display_texts.h"
#include "apps/halvoren/command_options.h"
#include "apps/halvoren/model_load_checks.h"
#include "apps/halvoren/option_scan.h"
#include "engine/compute/compute_engine.h"
#include "engine/runtime/api/gateway_cores.h"
#include "engine/runtime/hub/models_dir.h"
#include "engine/runtime/local_store/local_project_store.h"
#include "engine/runtime/hub/placement_plan.h"
#include "engine/runtime/model/model_runtime.h"
#include "platform/named_thread.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace halvoren {

namespace {

constexpr std::string_view kProtocolsLine =
    "  Protocols: OpenAI (/v1/chat/completions + tools, /v1/models, /v1/embeddings) | Anthropic (/v1/messages for "
    "Claude Code) | Ollama (/api/chat, /api/generate, /api/tags, /api/ps, /api/show) | Prometheus (/metrics)\n";

// Returns the exit status along with writing the message, so a caller can end with `return
// fail(...)`.
int fail(std::ostream& err, std::string_view message) {
    err << "error: " << message << '\n';
    err.flush();
    return 1;
}

// Whether the opener started and reported success.
bool open_browser_after_delay(const std::string& address) {
    // The caller starts this thread before it enters run_server, so the pause gives the server
    // time to begin serving before the page is requested.
    std::this_thread::sleep_for(std::chrono::milliseconds(180));
    platform::SpawnOptions options;
    // The opener's output is discarded so that it does not mix with the gateway's own lines.
    options.stdout_mode = platform::StdioMode::Null;
    options.stderr_mode = platform::StdioMode::Null;
    options.new_process_group = false;
    auto child = platform::ChildProcess::spawn({"xdg-open", address}, options);
    if (!child) return false;
    // The program never waits for the browser; this thread only reaps the opener.
    auto status = child->wait();
    // An opener that could not be waited for counts as failed, just like one that exits with an
    // error.
    return status && status->success();
}

// Needs o.port to hold the bound port already, and `runtime` to still own the model, so it has to
// run before the model moves into the slot.
void write_banner(std::ostream& out, const GatewayCommandOptions& o, const std::optional<ModelRuntime>& runtime) {
    out << fmt::format("Halvoren Universal AI Gateway listening on http://{}:{}\n", o.host, o.port);
    out << fmt::format("  Web UI   : {}\n", page_address(o.host, o.port));
    out << fmt::format("  Security : {}\n", o.api_key ? "API Key Required (Bearer / x-api-key)"
                                                      : "Local Open (set HALVOREN_API_KEY or --api-key-file to protect APIs)");
    if (runtime) {
        // The CUDA pointer is tested before it is used; without GPU residency or without that
        // backend, the runtime's own cache size is shown. The figure is printed in MiB, so
        // 268,435,456 bytes appear as 256.00.
        const uint64_t kv_bytes = runtime->gpu_resident() && runtime->engine().cuda() != nullptr
                                      ? runtime->engine().cuda()->gpu_resident_kv_bytes()
                                      : runtime->kv_bytes();
        out << fmt::format("  Model    : {} ({}) | Profile: {} | Strategy: {}\n", runtime->model_name(),
                           runtime->layout().meta.architecture, runtime_profile_name(runtime->profile()),
                           placement_strategy_label(runtime->strategy()));
        out << fmt::format("  Compute  : {} ({}) | KV-Cache: {:.2f} MiB (ctx={})\n",
                           simd_level_text(runtime->engine().simd_level()), thread_count_text(runtime->engine().threads()),
                           static_cast<double>(kv_bytes) / 1048576.0, runtime->context_len());
    } else {
        out << fmt::format("  Model    : Standby (Zero-CLI Model Hub active | Profile: {} | Models dir: {})\n",
                           runtime_profile_name(o.load.profile), models_dir());
    }
    out << kProtocolsLine;
    out.flush();
}

}  // namespace

std::string page_address(const std::string& host, uint16_t port) {
    // A wildcard address can be listened on but is no destination for a browser, so loopback takes
    // its place in the link.
    const std::string display = (host == "::" || host == "0.0.0.0") ? std::string("127.0.0.1") : host;
    return fmt::format("http://{}:{}/", display, port);
}

GatewayExtras console_gateway_extras() {
    // Only the cores are filled in here; run_gateway_command adds the project store to the result.
    GatewayExtras extras;
    extras.cores = compatible_api_cores();
    return extras;
}

GatewayArguments split_gateway_arguments(std::span<const std::string> arguments) {
    // Starts as no path and all options, which is the result when the first argument begins with a
    // dash and is not "--". The span points into the caller's arguments, so those must outlive the
    // returned value.
    GatewayArguments split{std::nullopt, arguments};
    if (arguments.empty()) return split;
    // A leading "--" lets a path begin with a dash: `-- -m.gguf --port 8080` gives the path
    // "-m.gguf" and the options `--port 8080`. A "--" on its own gives neither.
    if (arguments[0] == "--") {
        split.options = arguments.subspan(1);
        if (arguments.size() >= 2) {
            split.model_path = arguments[1];
            split.options = arguments.subspan(2);
        }
    } else if (arguments[0].empty() || arguments[0][0] != '-') {
        split.model_path = arguments[0];
        split.options = arguments.subspan(1);
    }
    return split;
}

std::expected<std::optional<std::string>, std::string> gateway_model_path(const GatewayArguments& split,
                                                                          const GatewayCommandOptions& options) {
    // A path from the split makes the first stray word one too many. Without it, the first stray
    // word becomes the path and the second is refused: for the stray words a.gguf and b.gguf, the
    // error names b.gguf as unexpected and a.gguf as given.
    std::optional<std::string> path = split.model_path;
    for (const std::string& word : options.stray_arguments) {
        if (path) {
            return std::unexpected(
                fmt::format("unexpected argument '{}': the gateway takes one model path, given '{}'", word, *path));
        }
        path = word;
    }
    return path;
}

int run_gateway_command(std::string_view command, std::span<const std::string> arguments, std::ostream& out,
                        std::ostream& err) {
    const GatewayArguments split = split_gateway_arguments(arguments);
    GatewayCommandOptions o = parse_gateway_command_options(split.options, gateway_defaults_from_env(),
                                                            command != "serve");
    warn_unknown_options(err, o.unknown_options);
    write_notes(err, o.notes);
    auto model_path = gateway_model_path(split, o);
    // Two model paths are refused before a port is bound or a model is loaded.
    if (!model_path) return fail(err, model_path.error());

    // Listening beyond this machine without a key would open every route to the network.
    if (!o.api_key) {
        if (auto loopback = platform::host_is_loopback(o.host); loopback && !*loopback) {
            return fail(err, fmt::format("refusing to listen on {} without an API key: set HALVOREN_API_KEY or "
                                         "--api-key-file",
                                         o.host));
        }
    }

    // Bound before the model loads, so a taken port is known at once, and before the banner,
    // which names the port actually bound (--port 0 picks a free one).
    auto listener = platform::TcpListener::bind(o.host, o.port);
    if (!listener) {
        // Only a port in use gets the hint about --port; other bind failures are reported with the
        // system error's own text.
        if (listener.error().code == EADDRINUSE) {
            // The start without arguments takes no options: the hint names the command that does.
            return fail(err, fmt::format("port {} on {} is already in use by another program; stop it or choose "
                                         "another port with `halvoren {} --port N`",
                                         o.port, o.host, command.empty() ? "ui" : command));
        }
        return fail(err, RuntimeError::io(listener.error()).message());
    }
    // The browser address and the server configuration read this field too, so it has to be
    // replaced before either is built; with --port 0 they would otherwise carry 0.
    o.port = listener->port();

    // Stays empty when no path was given; the banner then reports standby and the slot is passed
    // on without a model.
    std::optional<ModelRuntime> runtime;
    if (*model_path) {
        auto loaded = load_model(**model_path, o.load);
        if (!loaded) return fail(err, loaded.error().message());
        // The check runs on `loaded` before the move, so only a model that passed it reaches the
        // banner and the slot.
        if (auto checked = check_loaded_model(*loaded, o.load, err); !checked) return fail(err, checked.error());
        runtime.emplace(std::move(*loaded));
    }
    write_banner(out, o, runtime);

    if (o.open_browser) {
        // Captured by value, since the detached thread may still be running after this function
        // has returned.
        std::string address = page_address(o.host, o.port);
        (void)platform::start_detached_thread(0, [address] {
            // The thread may outlive the command's own streams; it writes to the process's.
            if (!open_browser_after_delay(address)) {
                std::cerr << fmt::format("warning: the browser could not be opened (xdg-open); open {} in a browser\n",
                                         address);
                std::cerr.flush();
            }
        });
    }

    ServerConfig config;
    config.host = o.host;
    config.port = o.port;
    config.read_timeout = std::chrono::seconds(o.read_timeout_secs);
    config.api_key = o.api_key;

    auto slot = std::make_shared<GatewaySlot>();
    if (runtime) {
        // The guard ends with this block, so the slot is no longer held from here when run_server
        // receives it.
        auto guard = slot->hold();
        // Moving out of the optional does not empty it: `runtime` still tests true afterwards but
        // holds a moved-from model, so nothing below may read it.
        guard.runtime().emplace(std::move(*runtime));
    }
    // The flag starts false and this function does not set it; the server shares ownership of it
    // through the pointer.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The project store opens after the bind; a missing or unreadable file gives an empty one.
    GatewayExtras extras = console_gateway_extras();
    extras.rag = LocalProjectStore::load();
    // Blocks the calling thread while the gateway runs. The listener, slot, configuration and
    // extras are given up here and must not be used after the call.
    auto served = run_server(std::move(*listener), std::move(slot), o.load.profile, std::move(config), stop,
                             std::move(extras));
    if (!served) return fail(err, served.error().message());
    return 0;
}

}  // namespace halvoren
