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

void* operator new(std::size_t n) {
  ++ravo_bench::g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  ++ravo_bench::g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
