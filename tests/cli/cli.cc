// SPDX-License-Identifier: MIT
#include "cli/cli.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "env/image.h"

namespace fs = std::filesystem;

std::string tool_path() {
    if (const char* t = getenv("KVSTORE_TOOL")) return t;
    return std::string(KVSTORE_BUILD_DIR) + "/kvshow";
}

namespace {

// The tool started under `argv0`: a plain name means a link of that name
// in a directory of links beside the tests.
std::string program_for(const std::string& argv0) {
    if (argv0.find('/') != std::string::npos) return argv0;
    static const std::string links = [] {
        std::string dir = fs::temp_directory_path() / ("kvstore-names-" + std::to_string(getpid()));
        fs::create_directories(dir);
        return dir;
    }();
    std::string link = links + "/" + argv0;
    // A directory left by an earlier process of the same number may hold
    // a link to a tool that is gone: point it at this one.
    const fs::path tool = fs::absolute(tool_path());
    std::error_code ec;
    if (!fs::is_symlink(link, ec) || fs::read_symlink(link, ec) != tool) {
        const std::string fresh = link + ".new";
        fs::remove(fresh, ec);
        fs::create_symlink(tool, fresh, ec);
        fs::rename(fresh, link, ec);
    }
    return link;
}

// Reads both pipes to their ends.  With a timeout, the child is killed
// when it is still running at the deadline; its pipes end with it.
void drain(int out_fd, int err_fd, RunResult* r, pid_t pid, int timeout_seconds) {
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    time_t deadline = now.tv_sec + timeout_seconds;
    bool killed = false;
    while (open_fds > 0) {
        int wait_ms = -1;
        if (timeout_seconds > 0 && !killed) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            wait_ms = now.tv_sec >= deadline ? 0 : int(deadline - now.tv_sec) * 1000;
        }
        int ready = poll(fds, 2, wait_ms);
        if (ready < 0) break;
        if (ready == 0) {
            kill(pid, SIGKILL);
            killed = true;
            continue;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r->out : r->err).append(buf, size_t(n));
            }
        }
    }
}

}  // namespace

RunResult run_tool(const std::string& argv0, const std::vector<std::string>& args,
                   const std::string& input) {
    Launch how;
    how.input = input;
    return run_tool(argv0, args, how);
}

RunResult run_tool(const std::string& argv0, const std::vector<std::string>& args,
                   const Launch& how) {
    std::string program = program_for(argv0);
    std::vector<std::string> cmd;
    if (const char* emu = getenv("KVSTORE_EMULATOR"); emu && *emu) {
        std::istringstream words(emu);
        for (std::string w; words >> w;) cmd.push_back(w);
    }
    cmd.push_back(program);
    cmd.insert(cmd.end(), args.begin(), args.end());

    std::string in_file = fs::temp_directory_path() / ("kvstore-in-" + std::to_string(getpid()));
    write_file(in_file, how.input);
    int out[2], err[2];
    if (pipe(out) || pipe(err)) return {};
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(how.stdin_path.empty() ? in_file.c_str() : how.stdin_path.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The tool gets descriptors 0 to 2 and nothing else.
        for (int fd : {in, out[0], out[1], err[0], err[1]})
            if (fd > 2) close(fd);
        for (int fd : how.closed) close(fd);
        for (auto [resource, value] : how.limits) {
            struct rlimit limit = {value, value};
            if (setrlimit(resource, &limit)) _exit(126);
        }
        if (how.uid > 0 && (setgroups(0, nullptr) || setgid(how.uid) || setuid(how.uid))) _exit(125);
        // As a shell leaves it: the tool itself must keep a file-size
        // limit from ending it without a word.
        signal(SIGXFSZ, SIG_DFL);
        std::vector<char*> argv;
        for (auto& a : cmd) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    RunResult r;
    drain(out[0], err[0], &r, pid, how.timeout_seconds);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    unlink(in_file.c_str());
    return r;
}

LoopDevice::LoopDevice(const std::string& backing_file) {
    std::string cmd = "losetup -f --show " + backing_file + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return;
    char buf[256] = {};
    if (fgets(buf, sizeof(buf), p)) {
        dev_ = buf;
        while (!dev_.empty() && (dev_.back() == '\n' || dev_.back() == ' ')) dev_.pop_back();
    }
    pclose(p);
}

LoopDevice::~LoopDevice() {
    if (!dev_.empty()) {
        std::string cmd = "losetup -d " + dev_ + " 2>/dev/null";
        if (system(cmd.c_str())) {
        }
    }
}
