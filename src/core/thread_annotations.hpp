// Lock annotations in the style of Clang's thread-safety analysis. They say in
// the code which lock guards a field and which lock a function expects held;
// Clang checks them with -Wthread-safety, other compilers read them as notes.
#pragma once

#if defined(__clang__)
#define BW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BW_THREAD_ANNOTATION(x)
#endif

// The field is read and written only while holding `x`.
#define BW_GUARDED_BY(x) BW_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only while holding `x`.
#define BW_PT_GUARDED_BY(x) BW_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds `...` when calling.
#define BW_REQUIRES(...) BW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold `...` when calling (the function takes it).
#define BW_EXCLUDES(...) BW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// This lock is taken only after `...` (the lock order).
#define BW_ACQUIRED_AFTER(...) BW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
