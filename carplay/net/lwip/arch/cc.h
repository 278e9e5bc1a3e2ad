// Compiler and C library glue of the CarPlay program's TCP/IP stack (Linux, i386 here; QNX on the
// head unit). Byte order comes from the compiler; errno and struct timeval from the C library.
#ifndef VYN_CP_LWIP_CC_H
#define VYN_CP_LWIP_CC_H

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_NO_UNISTD_H 0

#ifdef __cplusplus
extern "C" {
#endif
uint32_t cp_lwip_rand(void);
void cp_lwip_assert_core_locked(void);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                             \
  do {                                                                      \
    fprintf(stderr, "lwip: assertion \"%s\" failed at %s:%d\n", x, __FILE__, \
            __LINE__);                                                      \
    abort();                                                                \
  } while (0)

#endif
