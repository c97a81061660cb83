// No processor-specific CRC-32: slice-by-8 alone.
#include "env/crc32.h"

extern const Crc32Impl crc32_arch_impls[] = {{nullptr, nullptr, nullptr}};
extern const size_t crc32_arch_count = 0;
