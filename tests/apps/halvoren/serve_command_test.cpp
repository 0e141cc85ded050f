// The built program's serve and ui commands, driven with Debian's curl on loopback: the
// standby gateway, model routes on a real model, the browser opener, a taken port and the
// refusal to listen beyond loopback without a key.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <unistd.h>

#include "apps/halvoren/serve_command.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "tests/support/shared_models.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

// Port 0 makes the system choose an unused port. The listener is gone when this returns, which
// leaves the number for the program to bind. Returns 0 when no listener could be made.
uint16_t free_port() {
    auto l = platform::TcpListener::bind("127.0.0.1", 0);
    return l ? l->port() : 0;
}

// Environment changes for one test, restored afterwards.
class EnvScope {
public:
    void set(const char* name, const std::string& value) {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    ~EnvScope() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        const char* v = std::getenv(name);
        // Copied before the change, because setenv may invalidate what getenv returned. nullopt
        // stands for a variable that did not exist, which isn't the same as an empty one.
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Returns the response body whatever the HTTP status, so callers can look for "error" in a
// refusal. Empty text can mean no process, no connection or an empty body. curl's own limit of 20
// seconds is shorter than the 30 given to the process, so curl normally ends by itself.
std::string curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = platform::run_process(argv, {std::chrono::milliseconds(30000)});
    return out ? out->stdout_text : std::string();
}

// Polls until the gateway answers: a refused connection yields an empty body and another try. The
// pauses add up to 5 seconds (200 x 25 ms), plus the time of the curl runs. No key is sent, so
// tests that set one rely on /health answering without it.
bool wait_for_health(uint16_t port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    for (int i = 0; i < 200; ++i) {
        if (curl({url}).find("\"ok\"") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

class ServeCommand : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HALVOREN_MODELS_DIR", models.path());
        // The gateway opens its project store under HOME; keep it inside the test's folders.
        env.set("HOME", bin.path());
        env.unset("USERPROFILE");
        env.unset("HALVOREN_API_KEY");
        // A stand-in browser opener that records its arguments and when it ran.
        const std::string opener = bin.file("xdg-open");
        // %s%N prints nanoseconds since the epoch, and the arguments follow after a space. The
        // temporary stream closes the file at the end of the statement, which matters because
        // Linux refuses to execute a file still open for writing.
        std::ofstream(opener) << "#!/bin/sh\necho \"$(date +%s%N) $*\" >> " << bin.file("opened.txt") << "\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        env.set("PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    std::string opened() {
        std::ifstream in(bin.file("opened.txt"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Starts ui on `port`, waits until the opener has run, stops the gateway: what the opener wrote.
    std::string opener_line_of_ui(uint16_t port) {
        auto child = spawn({"ui", "--port", std::to_string(port)});
        EXPECT_TRUE(wait_for_health(port));
        std::string line;
        // Health can answer before the opener has run, so its record is polled for about 2 seconds
        // (200 x 10 ms). Stopping the gateway earlier could lose the call.
        for (int i = 0; i < 200 && (line = opened()).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        child.terminate();
        (void)child.wait();
        return line;
    }
    platform::ChildProcess spawn(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {HALVOREN_CLI_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        platform::SpawnOptions o;
        // Nobody reads the output here, and a pipe left unread could fill and block the gateway.
        o.stdout_mode = platform::StdioMode::Null;
        o.stderr_mode = platform::StdioMode::Null;
        auto child = platform::ChildProcess::spawn(argv, o);
        EXPECT_TRUE(child.has_value());
        return child ? std::move(*child) : platform::ChildProcess();
    }

    // Declared before env, so the folders outlive it: members are destroyed in reverse order.
    testing::TempDir models, bin;
    EnvScope env;
};

TEST_F(ServeCommand, CurlOnStandbyThenRealModel) {
    HALVOREN_SHARED_MODEL(model, "stories260K.gguf");
    // A copy, because the offload route near the end deletes the file it is given and the shared
    // model has to survive.
    const std::string copy = models.file("stories260K.gguf");
    std::filesystem::copy_file(model, copy);
    const uint16_t port = free_port();
    auto child = spawn({"serve", "--port", std::to_string(port)});
    ASSERT_TRUE(wait_for_health(port));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_NE(curl({base + "/api/status"}).find("\"loaded\":false"), std::string::npos);
    const std::string loaded = curl({"-X", "POST", base + "/api/models/load", "-d", "{\"path\":\"" + copy + "\"}"});
    EXPECT_NE(loaded.find("\"loaded\":true"), std::string::npos) << loaded;
    EXPECT_NE(curl({base + "/api/status"}).find("\"loaded\":true"), std::string::npos);
    EXPECT_NE(curl({base + "/metrics"}).find("halvoren_kv_cache_max_tokens "), std::string::npos);
    EXPECT_NE(curl({base + "/v1/models"}).find("\"id\":\"stories260K\""), std::string::npos);
    EXPECT_NE(curl({base + "/api/tags"}).find("\"digest\":\"halvoren-local\""), std::string::npos);
    EXPECT_NE(curl({base + "/api/ps"}).find("\"size_vram\":0"), std::string::npos);
    EXPECT_NE(curl({"-X", "POST", base + "/api/show", "-d", "{}"}).find("\"general.architecture\":\"llama\""),
              std::string::npos);
    const std::string emb = curl({"-X", "POST", base + "/api/embed", "-d", "{\"input\":\"Once upon a time\"}"});
    EXPECT_EQ(std::count(emb.begin(), emb.end(), ','), 63 + 2) << emb;  // 64 values, then two members
    EXPECT_EQ(curl({"-X", "POST", base + "/api/cache/clear"}), "{\"ok\":true,\"cached_tokens\":0}");
    EXPECT_EQ(curl({"-X", "POST", base + "/api/models/unload"}), "{\"ok\":true,\"loaded\":false}");
    // The unload just before left nothing active. Loading again lets offload meet a model in use,
    // which it must report as unloaded besides deleting the file.
    curl({"-X", "POST", base + "/api/models/load", "-d", "{\"path\":\"" + copy + "\"}"});
    const std::string off = curl({"-X", "POST", base + "/api/models/offload", "-d", "{\"path\":\"" + copy + "\"}"});
    EXPECT_NE(off.find("\"unloaded_active\":true"), std::string::npos) << off;
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_NE(curl({base + "/api/status"}).find("\"loaded\":false"), std::string::npos);
    child.terminate();
    (void)child.wait();
    // serve does not open the browser.
    EXPECT_EQ(opened(), "");
}

// The browser opener is started without the gateway's key in its environment.
TEST_F(ServeCommand, TheOpenerDoesNotInheritTheApiKey) {
    const std::string opener = bin.file("xdg-open");
    // ${VAR-unset} prints the word only when the variable is absent; an empty one would give a
    // blank line and fail the test. Rewriting the existing file keeps the execute permission from
    // SetUp.
    std::ofstream(opener) << "#!/bin/sh\necho \"${HALVOREN_API_KEY-unset}\" >> " << bin.file("opened.txt") << "\n";
    env.set("HALVOREN_API_KEY", "gateway-secret");
    const uint16_t port = free_port();
    const std::string line = opener_line_of_ui(port);
    EXPECT_EQ(line, "unset\n");
}

// A key given with --api-key leaves the argument list other users see once the program has
// started; --api-key-file takes it from a file instead. Either way the key protects the API.
TEST_F(ServeCommand, TheKeyStaysOutOfTheArgumentList) {
    const std::string key = "k3y-from-the-command-line";
    const uint16_t port = free_port();
    auto child = spawn({"serve", "--api-key", key, "--port", std::to_string(port)});
    ASSERT_TRUE(wait_for_health(port));
    // Linux lists the arguments here with a NUL after each. The file is read only once the gateway
    // is healthy, when the key must already have been overwritten.
    std::ifstream in("/proc/" + std::to_string(child.pid()) + "/cmdline", std::ios::binary);
    const std::string cmdline(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(cmdline.find(key), std::string::npos) << cmdline;
    // The 25 characters of the key must have become 25 asterisks, in the same place after the
    // option name. The NUL is added as a char because a string made from a literal would end at
    // it.
    EXPECT_NE(cmdline.find(std::string("--api-key") + '\0' + std::string(key.size(), '*')), std::string::npos);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_NE(curl({base + "/v1/models"}).find("error"), std::string::npos);
    EXPECT_NE(curl({"-H", "Authorization: Bearer " + key, base + "/v1/models"}).find("\"data\""), std::string::npos);
    child.terminate();
    (void)child.wait();

    const std::string file = bin.file("key.txt");
    // The spaces and the newline aren't part of the key: file-k3y alone has to be accepted below,
    // this time through the x-api-key header.
    std::ofstream(file) << "  file-k3y\n";
    const uint16_t port2 = free_port();
    auto from_file = spawn({"serve", "--api-key-file", file, "--port", std::to_string(port2)});
    ASSERT_TRUE(wait_for_health(port2));
    const std::string base2 = "http://127.0.0.1:" + std::to_string(port2);
    EXPECT_NE(curl({base2 + "/v1/models"}).find("error"), std::string::npos);
    EXPECT_NE(curl({"-H", "x-api-key: file-k3y", base2 + "/v1/models"}).find("\"data\""), std::string::npos);
    from_file.terminate();
    (void)from_file.wait();
}

// A model path after the options is the model served, and its id is the same on every route
// (the file stem), the display name apart.
TEST_F(ServeCommand, ModelPathAfterTheOptionsAndOneIdEverywhere) {
    HALVOREN_SHARED_MODEL(shared, "stories260K.gguf");
    const std::string model = models.file("stories260K.gguf");
    std::filesystem::copy_file(shared, model);
    const uint16_t port = free_port();
    // The port number must be read as the option's value, and only the last argument as the model.
    auto child = spawn({"serve", "--port", std::to_string(port), model});
    ASSERT_TRUE(wait_for_health(port));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string status = curl({base + "/api/status"});
    EXPECT_NE(status.find("\"loaded\":true"), std::string::npos) << status;
    EXPECT_NE(status.find("\"model\":{\"id\":\"stories260K\",\"name\":"), std::string::npos) << status;
    EXPECT_NE(curl({base + "/v1/models"}).find("\"id\":\"stories260K\""), std::string::npos);
    const std::string loaded = curl({"-X", "POST", base + "/api/models/load", "-d", "{\"path\":\"" + model + "\"}"});
    EXPECT_NE(loaded.find("\"model_id\":\"stories260K\",\"model_name\":"), std::string::npos) << loaded;
    child.terminate();
    (void)child.wait();
}

TEST_F(ServeCommand, UiOpensThePageAfterADelay) {
    const uint16_t port = free_port();
    // The wall clock is needed because the opener's time comes from date. It is read before the
    // start, so the program's own startup counts towards the measured delay.
    const auto start = std::chrono::system_clock::now();
    const std::string line = opener_line_of_ui(port);
    ASSERT_FALSE(line.empty());
    const std::string expected = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_NE(line.find(" " + expected + "\n"), std::string::npos) << line;
    // stoll stops at the space after the digits, which leaves the nanosecond count.
    const auto ran = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(std::stoll(line))));
    EXPECT_GE(ran - start, std::chrono::milliseconds(170));
}

// Without a browser (an opener that fails, or none on PATH) the page's address is still in
// the banner, and a line says the browser could not be opened, with the address again.
TEST_F(ServeCommand, UiWithoutABrowserSaysSo) {
    const std::string failing = bin.file("xdg-open");
    std::ofstream(failing) << "#!/bin/sh\nexit 3\n";
    // The first round finds an opener that exits with 3. The second removes it and leaves only its
    // folder on PATH, since /usr/bin might hold a real xdg-open.
    for (const std::string& path : {bin.path() + ":/usr/bin:/bin", bin.path()}) {
        if (path == bin.path()) std::filesystem::remove(failing);
        env.set("PATH", path);
        const uint16_t port = free_port();
        // ui goes on serving, so the run ends at the 3-second limit, and what was written until
        // then is checked.
        auto run = platform::run_process({HALVOREN_CLI_BINARY, "ui", "--port", std::to_string(port)},
                                         {std::chrono::milliseconds(3000)});
        ASSERT_TRUE(run);
        const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
        EXPECT_NE(run->stdout_text.find("  Web UI   : " + address + "\n"), std::string::npos) << run->stdout_text;
        EXPECT_EQ(run->stderr_text,
                  "warning: the browser could not be opened (xdg-open); open " + address + " in a browser\n")
            << path;
    }
}

// --port 0 lets the system pick a free port; the banner and the page address name the port
// actually bound, and the gateway answers there.
TEST_F(ServeCommand, PortZeroNamesThePortBound) {
    platform::SpawnOptions o;
    o.stdout_mode = platform::StdioMode::Pipe;
    o.stderr_mode = platform::StdioMode::Null;
    auto child = platform::ChildProcess::spawn({HALVOREN_CLI_BINARY, "serve", "--port", "0"}, o);
    ASSERT_TRUE(child);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A read can return just part of the banner, so pieces are gathered until a word that comes
    // after both addresses.
    while (out.find("Protocols:") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char buf[4096];
        const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    std::smatch m;
    const bool banner = std::regex_search(out, m, std::regex("^Halvoren Universal AI Gateway listening on "
                                                             "http://127\\.0\\.0\\.1:([0-9]+)\n  Web UI   : "
                                                             "http://127\\.0\\.0\\.1:([0-9]+)/\n"));
    EXPECT_TRUE(banner) << out;
    if (banner) {
        EXPECT_NE(m[1].str(), "0");
        // Both lines must name one port, and asking /health on it shows that it is the one really
        // bound.
        EXPECT_EQ(m[1].str(), m[2].str());
        EXPECT_TRUE(wait_for_health(static_cast<uint16_t>(std::stoul(m[1].str()))));
    }
    child->terminate();
    (void)child->wait();
}

// A taken port is known before anything is loaded or announced: no banner, and the error
// says the port is taken and how to pick another, with or without a model to load.
TEST_F(ServeCommand, TakenPortAndOpenHostRefusal) {
    HALVOREN_SHARED_MODEL(model, "stories260K.gguf");
    // Has to stay alive through both runs, because its listening socket is what makes the port
    // taken.
    auto taken = platform::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(taken);
    const std::string port = std::to_string(taken->port());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"serve", "--port", port},
                                                std::vector<std::string>{"ui", model, "--port", port}}) {
        std::vector<std::string> argv = {HALVOREN_CLI_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        auto out = platform::run_process(argv, {std::chrono::milliseconds(20000)});
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status.exit_code, 1);
        EXPECT_EQ(out->stdout_text, "");
        EXPECT_EQ(out->stderr_text, "error: port " + port + " on 127.0.0.1 is already in use by another program; stop "
                                    "it or choose another port with `halvoren " + args[0] + " --port N`\n");
    }
    // The failed ui run must not have opened a page at a port that belongs to another listener.
    EXPECT_EQ(opened(), "");

    // SetUp removed HALVOREN_API_KEY, so no key is set here, and port 0 rules out a taken port as
    // the cause.
    auto open = platform::run_process({HALVOREN_CLI_BINARY, "serve", "--host", "0.0.0.0", "--port", "0"},
                                      {std::chrono::milliseconds(20000)});
    ASSERT_TRUE(open);
    EXPECT_EQ(open->status.exit_code, 1);
    EXPECT_EQ(open->stdout_text, "");
    EXPECT_EQ(open->stderr_text,
              "error: refusing to listen on 0.0.0.0 without an API key: set HALVOREN_API_KEY or --api-key-file\n");
    EXPECT_EQ(page_address("0.0.0.0", 80), "http://127.0.0.1:80/");
    EXPECT_EQ(page_address("::", 80), "http://127.0.0.1:80/");
    EXPECT_EQ(page_address("localhost", 81), "http://localhost:81/");
}

}  // namespace
}  // namespace halvoren
