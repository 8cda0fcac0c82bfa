// Linked into every program of the ThreadSanitizer build, and only there (CMakeLists.txt).
//
// The toolkit's libraries are not instrumented: ThreadSanitizer sees what they do only where
// they call the C library (memcpy, free, pthread_cond_wait ...), and never their own locks,
// which are futex waits of their own. So every hand-over between two of the toolkit's own
// threads (its global thread pool, the D-Bus connection's thread, the test runner's watchdog),
// and every end of one of them, looks raced. None of that can be named in a suppression: the
// frame that made the call is the sanitizer's interceptor, and the toolkit's frame below it has
// no name in the distribution's stripped libraries.
//
// Instead, a thread that the toolkit starts runs with ThreadSanitizer ignoring its memory
// accesses (not its synchronisation, which still orders what it hands to other threads). Our
// own threads, the user-interface thread included, stay fully checked, each access of theirs
// against every other thread's that is checked. None of our code runs on a thread that the
// toolkit starts; code handed to one (QThread, QThreadPool, QtConcurrent) would go unchecked.

#include <dlfcn.h>
#include <pthread.h>
#include <cstring>

extern "C" {
// ThreadSanitizer's own pthread_create, which this one hands every thread on to.
int __interceptor_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                                 void* argument);
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
}

namespace {

struct Start {
    void* (*run)(void*);
    void* argument;
};

void* RunUnchecked(void* start)
{
    const Start what = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    __tsan_ignore_thread_begin();
    void* const result = what.run(what.argument);
    // A thread that ends with accesses still ignored is reported.
    __tsan_ignore_thread_end();
    return result;
}

// Whether the code at address lies in one of the toolkit's libraries.
bool InToolkit(void* address)
{
    Dl_info info{};
    return ::dladdr(address, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "/libQt6");
}

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*),
                              void* argument)
{
    if (!InToolkit(__builtin_return_address(0)))
        return __interceptor_pthread_create(thread, attributes, run, argument);
    Start* const start = new Start{run, argument};
    const int error = __interceptor_pthread_create(thread, attributes, RunUnchecked, start);
    if (error != 0)
        delete start;
    return error;
}
