// SPDX-License-Identifier: MIT
// Part of every test program of the Windows build (through gtest_main).
//
// GoogleTest's Windows build keeps each thread's SCOPED_TRACE stack and
// result reporter in a registry that, the first time a thread uses it,
// starts a watcher thread to clean up after that thread. 32-bit Wine kills
// the whole process with SIGSEGV when the process ends while one of its
// threads is still being started; a short test run on a loaded machine ends
// that soon after its first SCOPED_TRACE, and then dies after PASSED. So the
// main thread's watcher is started here, before the first test, and the
// tests begin once it runs.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

namespace {

std::atomic<long> threadsStarted{0};

// The loader calls the program's TLS callbacks in each new thread once Wine
// (or Windows) has set the thread up, before the thread's own code.
void NTAPI count_thread_start(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH) threadsStarted.fetch_add(1);
}

class MainThreadWatcherStarted : public testing::Environment {
public:
    void SetUp() override {
        if (done) return;  // once per program, also under --gtest_repeat
        done = true;
        const long before = threadsStarted.load();
        // The main thread's first trace makes GoogleTest start its watcher.
        { const testing::ScopedTrace trace(__FILE__, __LINE__, "the main thread's watcher"); }
        for (int waited = 0; threadsStarted.load() == before; ++waited) {
            if (waited == 10000) {
                ADD_FAILURE() << "GoogleTest's watcher of the main thread did not start within 10 s";
                return;
            }
            Sleep(1);
        }
    }

private:
    bool done = false;
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new MainThreadWatcherStarted);

}  // namespace

extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK olmix_count_thread_start =
    count_thread_start;
