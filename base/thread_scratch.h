// Scratch space that each thread makes once and keeps until it ends.
#pragma once

#include <pthread.h>

#include <memory>
#include <new>

namespace lumvane {

// The calling thread's own T (default-made on its first call), freed when
// the thread ends; Tag tells apart two scratches of one type.
//
// A thread_local object would do the same, but the C library aborts the
// whole process when it has no memory to note that object's destructor
// (glibc: "failed to register TLS destructor"), which a sync run with its
// address space limited meets. Here the destructor is a thread key's, noted
// without memory of its own; a shortage throws std::bad_alloc, which the
// caller can answer.
template <class T, class Tag = T>
T& threadScratch() {
  struct Key {
    pthread_key_t key;
    Key() {
      if (pthread_key_create(&key, [](void* p) { delete static_cast<T*>(p); }) != 0) throw std::bad_alloc();
    }
  };
  // Made once for the process; when making it throws, the next call tries
  // again.
  static const Key k;
  thread_local T* mine = nullptr;  // trivially destroyed: nothing to note
  if (mine) [[likely]]
    return *mine;
  auto made = std::make_unique<T>();
  if (pthread_setspecific(k.key, made.get()) != 0) throw std::bad_alloc();
  mine = made.release();
  return *mine;
}

}  // namespace lumvane
