// Device atomics, bit intrinsics and math helpers. Atomics are std::atomic_ref
// operations on plain memory, so kernels running on several CPU threads see
// the same guarantees a GPU gives (relaxed read-modify-write); in a launch
// that runs on one CPU thread they are plain read-modify-writes.
#pragma once

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "keywords.h"

namespace port::host {
// True on the calling thread while it runs blocks of a launch that no other
// thread takes part in (set by the launcher). Launches hold the stream lock,
// so then nothing else touches device memory and a read-modify-write needs
// no locked instruction, which costs tens of cycles even uncontended.
extern constinit thread_local __attribute__((tls_model("initial-exec"))) bool launch_alone;

// Sets launch_alone for the scope's life.
class AloneScope {
 public:
  explicit AloneScope(bool alone) : _saved(launch_alone) { launch_alone = alone; }
  ~AloneScope() { launch_alone = _saved; }
  AloneScope(const AloneScope&) = delete;
  AloneScope& operator=(const AloneScope&) = delete;

 private:
  bool _saved;
};


template <class T>
inline std::atomic_ref<T> aref(T* p) {
  return std::atomic_ref<T>(*p);
}
template <class T, class F>
inline T cas_loop(T* p, F update) {
  std::atomic_ref<T> a(*p);
  T old = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(old, update(old), std::memory_order_relaxed)) {
  }
  return old;
}
// `update` applied to *p with the atomic operation `atomic` when other
// threads may run, in place when the launch runs alone; returns the old value.
template <class T, class F, class A>
inline T read_modify_write(T* p, F update, A atomic) {
  if (launch_alone) {
    const T old = *p;
    *p = update(old);
    return old;
  }
  return atomic(aref(p));
}
template <class T, class F>
inline T read_modify_write(T* p, F update) {
  if (launch_alone) {
    const T old = *p;
    *p = update(old);
    return old;
  }
  return cas_loop(p, update);
}
}  // namespace port::host

// ---- atomics (return the old value) --------------------------------------
template <class T>
inline T atomic_add_impl(T* p, T v) {
  return port::host::read_modify_write(
      p, [v](T o) { return static_cast<T>(o + v); }, [v](auto a) { return a.fetch_add(v, std::memory_order_relaxed); });
}
template <class T>
inline T atomic_sub_impl(T* p, T v) {
  return port::host::read_modify_write(
      p, [v](T o) { return static_cast<T>(o - v); }, [v](auto a) { return a.fetch_sub(v, std::memory_order_relaxed); });
}
template <class T>
inline T atomic_or_impl(T* p, T v) {
  return port::host::read_modify_write(
      p, [v](T o) { return static_cast<T>(o | v); }, [v](auto a) { return a.fetch_or(v, std::memory_order_relaxed); });
}
template <class T>
inline T atomic_and_impl(T* p, T v) {
  return port::host::read_modify_write(
      p, [v](T o) { return static_cast<T>(o & v); }, [v](auto a) { return a.fetch_and(v, std::memory_order_relaxed); });
}

inline int atomicAdd(int* p, int v) { return atomic_add_impl(p, v); }
inline unsigned atomicAdd(unsigned* p, unsigned v) { return atomic_add_impl(p, v); }
inline unsigned long long atomicAdd(unsigned long long* p, unsigned long long v) { return atomic_add_impl(p, v); }
inline float atomicAdd(float* p, float v) { return atomic_add_impl(p, v); }
inline double atomicAdd(double* p, double v) { return atomic_add_impl(p, v); }
inline int atomicSub(int* p, int v) { return atomic_sub_impl(p, v); }
inline unsigned atomicSub(unsigned* p, unsigned v) { return atomic_sub_impl(p, v); }
// atomicMin/atomicMax read the target first and take the locked
// compare-exchange only while the new value would still change it: most
// calls of a reduction lose, and a plain load costs no bus lock.
template <class T, class Wins>
inline T atomic_extremum_impl(T* p, T v, Wins wins) {
  if (port::host::launch_alone) {
    const T old = *p;
    if (wins(v, old)) *p = v;
    return old;
  }
  std::atomic_ref<T> a(*p);
  T old = a.load(std::memory_order_relaxed);
  while (wins(v, old) && !a.compare_exchange_weak(old, v, std::memory_order_relaxed)) {
  }
  return old;
}
template <class T>
inline T atomic_min_impl(T* p, T v) {
  return atomic_extremum_impl(p, v, [](T n, T o) { return n < o; });
}
template <class T>
inline T atomic_max_impl(T* p, T v) {
  return atomic_extremum_impl(p, v, [](T n, T o) { return n > o; });
}
inline int atomicMin(int* p, int v) { return atomic_min_impl(p, v); }
inline unsigned atomicMin(unsigned* p, unsigned v) { return atomic_min_impl(p, v); }
inline unsigned long long atomicMin(unsigned long long* p, unsigned long long v) { return atomic_min_impl(p, v); }
inline int atomicMax(int* p, int v) { return atomic_max_impl(p, v); }
inline unsigned atomicMax(unsigned* p, unsigned v) { return atomic_max_impl(p, v); }
inline unsigned long long atomicMax(unsigned long long* p, unsigned long long v) { return atomic_max_impl(p, v); }
template <class T>
inline T atomic_exch_impl(T* p, T v) {
  return port::host::read_modify_write(
      p, [v](T) { return v; }, [v](auto a) { return a.exchange(v, std::memory_order_relaxed); });
}
inline int atomicExch(int* p, int v) { return atomic_exch_impl(p, v); }
inline unsigned atomicExch(unsigned* p, unsigned v) { return atomic_exch_impl(p, v); }
inline unsigned long long atomicExch(unsigned long long* p, unsigned long long v) { return atomic_exch_impl(p, v); }
inline float atomicExch(float* p, float v) { return atomic_exch_impl(p, v); }
template <class T>
inline T atomic_cas_impl(T* p, T compare, T v) {
  return port::host::read_modify_write(
      p, [compare, v](T o) { return o == compare ? v : o; },
      [compare, v](auto a) {
        T expected = compare;
        a.compare_exchange_strong(expected, v, std::memory_order_relaxed);
        return expected;  // holds the old value whether or not the swap happened
      });
}
inline int atomicCAS(int* p, int compare, int v) { return atomic_cas_impl(p, compare, v); }
inline unsigned atomicCAS(unsigned* p, unsigned compare, unsigned v) { return atomic_cas_impl(p, compare, v); }
inline unsigned long long atomicCAS(unsigned long long* p, unsigned long long compare, unsigned long long v) {
  return atomic_cas_impl(p, compare, v);
}
inline int atomicOr(int* p, int v) { return atomic_or_impl(p, v); }
inline unsigned atomicOr(unsigned* p, unsigned v) { return atomic_or_impl(p, v); }
inline int atomicAnd(int* p, int v) { return atomic_and_impl(p, v); }
inline unsigned atomicAnd(unsigned* p, unsigned v) { return atomic_and_impl(p, v); }
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// ---- bit intrinsics -------------------------------------------------------
inline int __clz(int v) { return std::countl_zero(static_cast<std::uint32_t>(v)); }
inline int __clzll(long long v) { return std::countl_zero(static_cast<std::uint64_t>(v)); }
inline int __ffs(int v) { return v == 0 ? 0 : std::countr_zero(static_cast<std::uint32_t>(v)) + 1; }
inline int __ffsll(long long v) { return v == 0 ? 0 : std::countr_zero(static_cast<std::uint64_t>(v)) + 1; }
inline int __popc(unsigned v) { return std::popcount(v); }
inline int __popcll(unsigned long long v) { return std::popcount(v); }
inline unsigned __brev(unsigned v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
  return (v >> 16) | (v << 16);
}
inline int __float_as_int(float v) { return std::bit_cast<int>(v); }
inline float __int_as_float(int v) { return std::bit_cast<float>(v); }
inline unsigned __float_as_uint(float v) { return std::bit_cast<unsigned>(v); }
inline float __uint_as_float(unsigned v) { return std::bit_cast<float>(v); }
inline long long __double_as_longlong(double v) { return std::bit_cast<long long>(v); }
inline double __longlong_as_double(long long v) { return std::bit_cast<double>(v); }

// ---- math -----------------------------------------------------------------
inline float rsqrtf(float v) { return 1.0f / std::sqrt(v); }
inline double rsqrt(double v) { return 1.0 / std::sqrt(v); }
inline float __saturatef(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : (v == v ? v : 0.0f)); }

namespace port::host {
// The GPU's minimum and maximum: a NaN operand yields the other operand (NaN
// only when both are), and -0 counts as less than +0. Branch-free selects the
// compiler turns into a few vector instructions; the C library's fmin is an
// out-of-line call under IEEE flags.
template <class F, class Bits>
inline F gpu_min(F a, F b) {
  const F low = b < a ? b : a;
  const F zero = std::bit_cast<F>(std::bit_cast<Bits>(a) | std::bit_cast<Bits>(b));  // -0 when either is -0
  const F r = a == b ? zero : low;
  return a != a ? b : (b != b ? a : r);
}
template <class F, class Bits>
inline F gpu_max(F a, F b) {
  const F high = b > a ? b : a;
  const F zero = std::bit_cast<F>(std::bit_cast<Bits>(a) & std::bit_cast<Bits>(b));  // +0 when either is +0
  const F r = a == b ? zero : high;
  return a != a ? b : (b != b ? a : r);
}
}  // namespace port::host

inline float port_fminf(float a, float b) { return port::host::gpu_min<float, std::uint32_t>(a, b); }
inline float port_fmaxf(float a, float b) { return port::host::gpu_max<float, std::uint32_t>(a, b); }
inline double port_fmin(double a, double b) { return port::host::gpu_min<double, std::uint64_t>(a, b); }
inline double port_fmax(double a, double b) { return port::host::gpu_max<double, std::uint64_t>(a, b); }
// Device code's fminf and fmaxf are the inline forms above; a qualified
// name (::fminf, cuda::std::fminf) resolves the same way. The double fmin
// and fmax keep their library names, since host code spells them std::fmin.
#define fminf(a, b) port_fminf(a, b)
#define fmaxf(a, b) port_fmaxf(a, b)

// The GPU's overloaded min and max for mixed device code.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
inline float min(float a, float b) { return port_fminf(a, b); }
inline float max(float a, float b) { return port_fmaxf(a, b); }
inline double min(double a, double b) { return port_fmin(a, b); }
inline double max(double a, double b) { return port_fmax(a, b); }

namespace port {
// Words that kernels share on purpose without atomics (flags whose racing
// writes are benign on a GPU). HOST: relaxed atomics, so no data race.
template <class T>
inline T relaxed_load(const T* p) {
  return std::atomic_ref<T>(*const_cast<T*>(p)).load(std::memory_order_relaxed);
}
template <class T>
inline void relaxed_store(T* p, T v) {
  std::atomic_ref<T>(*p).store(v, std::memory_order_relaxed);
}
template <class T>
inline void relaxed_or(T* p, T v) {
  if constexpr (sizeof(T) >= 4) {
    std::atomic_ref<T>(*p).fetch_or(v, std::memory_order_relaxed);
  } else {
    std::atomic_ref<T> a(*p);
    T old = a.load(std::memory_order_relaxed);
    while (!a.compare_exchange_weak(old, static_cast<T>(old | v), std::memory_order_relaxed)) {
    }
  }
}
template <class T>
inline void relaxed_and(T* p, T v) {
  std::atomic_ref<T> a(*p);
  T old = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(old, static_cast<T>(old & v), std::memory_order_relaxed)) {
  }
}
}  // namespace port
