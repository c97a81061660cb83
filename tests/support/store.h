// SPDX-License-Identifier: MIT
// A store loaded with given options, for the tests that load one.
#pragma once

#include "env/store.h"

// Sets the options of `s` and loads it.
inline int load_store(EnvStore* s, const EnvOptions& opts) {
    s->opts = opts;
    return kvstore_load(s);
}
inline int load_store(EnvStore* s, const EnvOptions* opts) { return load_store(s, opts ? *opts : EnvOptions{}); }
