// A text placed at the very end of a readable page, with an unreadable page
// behind it: any read past its last byte faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

class GuardedText {
public:
    // `bytes` is copied as is; add the terminator to it where one is wanted.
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
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    // Null where the page could not be set up.
    const char* text() const { return text_; }

private:
    size_t page_ = 0;
    char* area_ = nullptr;
    char* text_ = nullptr;
};
