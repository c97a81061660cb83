// SPDX-License-Identifier: MIT
// Signals held back while a step must not be cut short: an eMMC boot
// partition's force_ro cleared, a temporary file not yet renamed.  A
// signal that comes meanwhile waits, and is taken once they are let in
// again.  The mask is the calling thread's (pthread_sigmask): in a program
// with other threads a signal sent to the process may be taken by one of
// those meanwhile.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <initializer_list>

class HeldSignals {
public:
    // Holds nothing yet.
    HeldSignals() = default;
    // Holds `signals` back until the guard ends.
    explicit HeldSignals(std::initializer_list<int> signals) { hold(signals); }
    ~HeldSignals() { release(); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    // Holds `signals` back, besides those held already, until release().
    // A guard that holds some already holds nothing more.
    void hold(std::initializer_list<int> signals) {
        if (held_) return;
        sigset_t set;
        sigemptyset(&set);
        for (int sig : signals) sigaddset(&set, sig);
        held_ = pthread_sigmask(SIG_BLOCK, &set, &before_) == 0;
    }
    // The mask of before hold() again, errno kept.
    void release() {
        if (!held_) return;
        held_ = false;
        const int err = errno;
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
        errno = err;
    }

private:
    sigset_t before_;
    bool held_ = false;
};
