// SPDX-License-Identifier: MIT
// A text placed at the very end of a readable page, with an unreadable page
// behind it: any read past its last byte faults.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstring>

class GuardedText {
public:
    // `bytes` is copied as is; add the terminator to it where one is wanted.
#if defined(_WIN32)
    GuardedText(const char* bytes, size_t size) {
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        page_ = system.dwPageSize;
        area_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD previous = 0;
        if (!area_ || size > page_ || !VirtualProtect(area_ + page_, page_, PAGE_NOACCESS, &previous)) return;
        text_ = area_ + page_ - size;
        std::memcpy(text_, bytes, size);
    }
    ~GuardedText() {
        if (area_) VirtualFree(area_, 0, MEM_RELEASE);
    }
#else
    GuardedText(const char* bytes, size_t size) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* area = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) return;
        area_ = static_cast<char*>(area);
        if (size > page_ || mprotect(area_ + page_, page_, PROT_NONE) != 0) return;
        text_ = area_ + page_ - size;
        std::memcpy(text_, bytes, size);
    }
    ~GuardedText() {
        if (area_) munmap(area_, 2 * page_);
    }
#endif
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    // Null where the page could not be set up.
    const char* text() const { return text_; }

private:
    size_t page_ = 0;
    char* area_ = nullptr;
    char* text_ = nullptr;
};
