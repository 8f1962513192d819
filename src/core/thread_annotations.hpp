// Lock annotations for Clang's thread-safety analysis. They say in the code
// which lock guards a field and which lock a function expects held; the Clang
// build of the test command checks them (-Wthread-safety -Werror), other
// compilers read them as notes. The locks are core/mutex.hpp's Mutex and
// RecursiveMutex and the VersionedMutex, held with MutexLock.
#pragma once

#if defined(__clang__)
#define BW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BW_THREAD_ANNOTATION(x)
#endif

// The type is a lock (`name` appears in the analysis' messages).
#define BW_CAPABILITY(name) BW_THREAD_ANNOTATION(capability(name))
// The type holds a lock for as long as it lives (MutexLock).
#define BW_SCOPED_CAPABILITY BW_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only while holding `x`.
#define BW_GUARDED_BY(x) BW_THREAD_ANNOTATION(guarded_by(x))
// The caller holds `...` when calling.
#define BW_REQUIRES(...) BW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller holds `...` at least for reading when calling.
#define BW_REQUIRES_SHARED(...) BW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold `...` when calling (the function takes it).
#define BW_EXCLUDES(...) BW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// This lock is taken only after `...` (the lock order).
#define BW_ACQUIRED_AFTER(...) BW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The function takes `...` (the object itself when empty) and returns holding it.
#define BW_ACQUIRE(...) BW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The same, for reading only.
#define BW_ACQUIRE_SHARED(...) BW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function lets go of `...` (the object itself when empty), however held.
#define BW_RELEASE(...) BW_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
