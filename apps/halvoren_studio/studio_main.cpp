#include "apps/halvoren_studio/studio_main.h"

#include <atomic>
#include <memory>
#include <optional>

#include "apps/halvoren_studio/studio_arguments.h"
#include "apps/halvoren_studio/studio_listener.h"
#include "apps/halvoren_studio/studio_stores.h"
#include "engine/runtime/api/gateway_cores.h"
#include "engine/runtime/gateway/server.h"
#include "engine/runtime/model/model_runtime.h"
#include "platform/desktop_window.h"
#include "platform/named_thread.h"

namespace halvoren {

namespace {

int fatal(std::ostream& err, std::string_view message) {
    err << "error: " << message << '\n';
    err.flush();
    return 1;
}

// Everything the server thread owns, moved into it as one record.
struct ServerThreadState {
    ServerConfig config;
    platform::TcpListener listener;
    std::shared_ptr<GatewaySlot> runtime;
    std::shared_ptr<std::atomic<bool>> stop;
    StudioStores stores;
    RuntimeProfile profile = RuntimeProfile::Balanced;
    std::string model_error;  // why the start-up model did not load
};

void run_http_server_thread(ServerThreadState& state) {
    GatewayExtras extras;
    extras.cores = compatible_api_cores();
    extras.memory = state.stores.memory;
    extras.rag = state.stores.rag;
    extras.start_model_error = std::move(state.model_error);
    // An accept failure ends the thread quietly; the window stays and the page's requests fail.
    (void)run_server(std::move(state.listener), std::move(state.runtime), state.profile, std::move(state.config),
                     state.stop, std::move(extras));
}

}  // namespace

int studio_main(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                const StudioHooks& hooks) {
    const StudioArguments args = scan_studio_arguments(arguments);
    if (args.help) {
        out << kStudioUsage;
        out.flush();
        return 0;
    }
    // As the console program answers a bad value: one line and status 2, before anything starts.
    if (args.error) {
        err << "error: " << *args.error << '\n';
        err.flush();
        return 2;
    }
    for (const auto& option : args.unknown_options) err << "warning: unknown option '" << option << "' ignored\n";
    err.flush();
    // Before the port, the model and the stores: without a display none of them is any use.
    if (!platform::desktop_start()) return fatal(err, kNoDisplayError);

    auto bound = bind_studio_listener();
    if (!bound) return fatal(err, bound.error());
    err << studio_start_line(*bound) << '\n';
    err.flush();

    // A model that does not load is said here and in the page's model bar; the window starts
    // all the same, and the page can load one later.
    std::optional<ModelRuntime> runtime;
    std::string model_error;
    if (args.model_path) {
        if (auto loaded = load_model(*args.model_path, studio_load_options(args.profile))) {
            runtime.emplace(std::move(*loaded));
        } else {
            model_error = loaded.error().message();
            err << "warning: the model " << *args.model_path << " was not loaded: " << model_error << '\n';
            err.flush();
        }
    }
    auto slot = std::make_shared<GatewaySlot>();
    if (runtime) {
        auto guard = slot->hold();
        guard.runtime().emplace(std::move(*runtime));
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);

    auto state = std::make_shared<ServerThreadState>();
    state->config = ServerConfig::from_env();
    state->config.host = "127.0.0.1";
    state->config.port = bound->port;
    state->listener = std::move(bound->listener);
    state->runtime = std::move(slot);
    state->stop = stop;
    state->stores = open_studio_stores(&err);
    state->profile = args.profile;
    state->model_error = std::move(model_error);
    // The main thread keeps the stores to close them once the window has gone.
    StudioStores stores = state->stores;
    const uint16_t port = state->config.port;

    if (!platform::start_detached_thread(0, [state = std::move(state)] { run_http_server_thread(*state); })) {
        return fatal(err, "failed to spawn thread");
    }

    ShellSetup shell;
    shell.port = port;
    shell.stop = stop;
    shell.dialogs = hooks.dialogs;
    shell.on_window_ready = hooks.on_window_ready;
    auto shown = run_desktop_shell(std::move(shell));
    // The window is off the screen now. The gateway stops, and the process ends once the
    // stores' caches are saved, so the next start need not rebuild them.
    stop->store(true);
    (void)close_studio_stores(stores);
    if (!shown) return fatal(err, shown.error());
    return 0;
}

}  // namespace halvoren
