// SPDX-License-Identifier: MIT
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Forks and executes the given program with its stdout on a pipe, then blocks until the child's
// first line arrives, takes the port from that line and returns the child's pid, or ends the whole
// benchmark when the line is not the expected banner.
pid_t start_server(const std::vector<std::string>& argv, int& port) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], STDOUT_FILENO);
        const int quiet = ::open("/dev/null", O_WRONLY);  // its notes on connections
        if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    char line[256] = {};
    const char* banner = "listening on 127.0.0.1:";
    // If fork or execv fails, no write end stays open, so fgets meets end of file instead of
    // waiting, and `line` is still empty.
    if (!lines || !std::fgets(line, sizeof line, lines) || std::strncmp(line, banner, std::strlen(banner)) != 0) {
        std::fprintf(stderr, "%s did not start: %s\n", argv[0].c_str(), line);
        std::exit(1);
    }
    port = std::atoi(line + std::strlen(banner));
    return pid;  // `lines` stays open: the server's later lines have a reader
}
