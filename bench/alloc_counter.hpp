// Counts heap allocations in a benchmark executable. Include it in exactly
// one source file of the executable: it replaces the global operator new and
// delete. Single-threaded benchmarks only (the counter is a plain integer).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace ravo_bench {
inline std::size_t g_allocations = 0;
// Allocations made so far through operator new / new[].
inline std::size_t allocations() { return g_allocations; }
}  // namespace ravo_bench

// Out of line, all of them: g++ 12 takes malloc() or free() that it sees
// inlined where a block is made or dies for a mismatched pair.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++ravo_bench::g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) {
  ++ravo_bench::g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
