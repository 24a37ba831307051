// SPDX-License-Identifier: MIT
#include "link_library.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace olmixbridge {

namespace {

// Function pointers of one type from the system's untyped address.
template <class Function, class Address>
Function as_function(Address address) {
    // The bytes are copied because C++ does not promise a cast between object and function
    // pointers; the sizes must agree for that. A null address stays null, which the checks for
    // missing entry points rely on.
    static_assert(sizeof(Function) == sizeof(address));
    Function f;
    std::memcpy(&f, &address, sizeof f);
    return f;
}

}  // namespace

// Succeeds only with both send and receive. A missing open is left null, and main then insists on
// a handle for each controller.
std::optional<LinkLibrary> load_link_library(const std::string& path, std::string& error) {
    LinkLibrary l;
#if defined(_WIN32)
    HMODULE module = ::LoadLibraryA(path.c_str());
    if (!module) {
        error = "cannot load " + path + ": error " + std::to_string(::GetLastError());
        return std::nullopt;
    }
    // MAKEINTRESOURCEA passes an ordinal where GetProcAddress takes a name.
    l.send = as_function<LinkSendFunction>(::GetProcAddress(module, MAKEINTRESOURCEA(6)));
    l.receive = as_function<LinkReceiveFunction>(::GetProcAddress(module, MAKEINTRESOURCEA(14)));
    l.open = as_function<LinkOpenFunction>(::GetProcAddress(module, "OlmixLinkOpen"));
    const char* missing = !l.send ? "ordinal 6 (LinkSend)" : !l.receive ? "ordinal 14 (LinkReceive)" : nullptr;
#else
    // RTLD_NOW makes an unresolved symbol fail here, not at the first request; RTLD_LOCAL keeps
    // the library's symbols from libraries loaded later.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        // dlerror() may give null, from which no string can be made.
        error = why ? why : "cannot load " + path;
        return std::nullopt;
    }
    l.send = as_function<LinkSendFunction>(::dlsym(module, "LinkSend"));
    l.receive = as_function<LinkReceiveFunction>(::dlsym(module, "LinkReceive"));
    l.open = as_function<LinkOpenFunction>(::dlsym(module, "OlmixLinkOpen"));
    const char* missing = !l.send ? "LinkSend" : !l.receive ? "LinkReceive" : nullptr;
#endif
    if (missing) {
        error = path + " has no " + missing + ": not a link library";
        return std::nullopt;
    }
    return l;
}

}  // namespace olmixbridge
