// The ui and serve commands (and the start without arguments): settle the gateway's
// settings, bind the listener (a taken port is an error naming --port, and no banner is
// printed), optionally load a model, print the banner with the port bound, optionally open
// the browser on the page after 180 ms (an opener that fails gets a warning line with the
// page's address) and run the gateway on the calling thread until the process ends. Returns
// the exit status after "error: ..." on standard error (1).
#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "engine/runtime/gateway/server.h"

namespace halvoren {

struct GatewayArguments {
    std::optional<std::string> model_path;
    std::span<const std::string> options;
};

// The arguments after the command word: an optional model path first (when it is empty or
// does not begin with "-", or whatever follows a first "--"), then options.
[[nodiscard]] GatewayArguments split_gateway_arguments(std::span<const std::string> arguments);

struct GatewayCommandOptions;

// The model path: the one before the options, or the single word the option scan left over
// (`serve --port 8080 m.gguf`); any further word is refused, never dropped.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> gateway_model_path(
    const GatewayArguments& split, const GatewayCommandOptions& options);

// `command` is "ui", "serve", or empty for the start without arguments (ui, no options): it
// decides whether the browser opens and which command a hint names.
[[nodiscard]] int run_gateway_command(std::string_view command, std::span<const std::string> arguments,
                                      std::ostream& out, std::ostream& err);

// What the console program plugs into the gateway (the generation cores once they exist).
[[nodiscard]] GatewayExtras console_gateway_extras();

// "http://{display host}:{port}/", the display host being 127.0.0.1 for "::" and "0.0.0.0".
[[nodiscard]] std::string page_address(const std::string& host, uint16_t port);

}  // namespace halvoren
