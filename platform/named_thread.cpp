/*
 * Starts pthreads that run a std::function, either joinable through a NamedThread or detached. The
 * function travels to the new thread in a heap object: the starter owns it until pthread_create
 * succeeds, then the thread's entry function owns and frees it. A started NamedThread is joined
 * once, by join(), by assignment or by its destructor.
 */
#include "platform/named_thread.h"

#include <pthread.h>

#include <memory>

namespace platform {
namespace {

// The kernel's limit is 16 bytes with the closing NUL.
constexpr size_t kLinuxThreadNameMax = 15;

// Lives on the heap because start() may return before the new thread has read it.
struct StartArgs {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* raw) {
    // Takes ownership first, so name and body are freed when the body returns.
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
    (void)pthread_setname_np(pthread_self(), args->name.c_str());
    args->body();
    return nullptr;
}

}  // namespace

NamedThread::NamedThread(NamedThread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
    other.started_ = false;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        // Waits for the thread held so far to end; overwriting its handle would leave it never
        // joined.
        join();
        handle_ = other.handle_;
        started_ = other.started_;
        other.started_ = false;
    }
    return *this;
}

NamedThread::~NamedThread() { join(); }

void NamedThread::join() {
    // Makes a repeated join harmless, since joining the same pthread twice is undefined.
    if (!started_) return;
    (void)pthread_join(static_cast<pthread_t>(handle_), nullptr);
    started_ = false;
}

std::expected<NamedThread, OsError> NamedThread::start(std::string name, size_t stack_bytes,
                                                       std::function<void()> body) {
    // A longer name would be refused whole with ERANGE, so it is cut: "gpu-upload-worker-1"
    // becomes "gpu-upload-work".
    if (name.size() > kLinuxThreadNameMax) name.resize(kLinuxThreadNameMax);
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    // pthread calls return their error code and do not set errno, so rc is passed on directly.
    if (rc != 0) return std::unexpected(OsError{rc, "pthread_attr_init"});
    // 0 keeps the system's default stack size.
    if (stack_bytes > 0) {
        rc = pthread_attr_setstacksize(&attr, stack_bytes);
        if (rc != 0) {
            pthread_attr_destroy(&attr);
            return std::unexpected(OsError{rc, "pthread_attr_setstacksize"});
        }
    }
    // The name is copied, not moved, because it is needed again below.
    auto args = std::make_unique<StartArgs>(StartArgs{name, std::move(body)});
    pthread_t handle{};
    rc = pthread_create(&handle, &attr, thread_main, args.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(OsError{rc, "pthread_create " + name});
    // Only forgets the pointer without touching the object, which a fast thread may already have
    // freed.
    args.release();  // now owned by the thread
    // Also named from here, so the name is in place when start() returns.
    (void)pthread_setname_np(handle, name.c_str());
    NamedThread t;
    t.handle_ = static_cast<unsigned long>(handle);
    t.started_ = true;
    return t;
}

namespace {

void* detached_main(void* raw) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    (*body)();
    return nullptr;
}

}  // namespace

std::expected<void, OsError> start_detached_thread(size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return std::unexpected(OsError{rc, "pthread_attr_init"});
    (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Unlike in start(), a refused size is not an error: the thread then runs with the default
    // stack.
    if (stack_bytes > 0) (void)pthread_attr_setstacksize(&attr, stack_bytes);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t handle{};
    rc = pthread_create(&handle, &attr, detached_main, owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(OsError{rc, "pthread_create"});
    owned.release();  // now owned by the thread
    return {};
}

std::string current_thread_name() {
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

}  // namespace platform
