// Types of the TCP/IP stack's operating-system port (sys_arch.cpp): every mutex, semaphore and
// mailbox is a heap object that the stack holds a pointer to; threads are POSIX threads.
#ifndef VYN_CP_LWIP_SYS_ARCH_H
#define VYN_CP_LWIP_SYS_ARCH_H

#include <pthread.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cp_sys_mutex;
struct cp_sys_sem;
struct cp_sys_mbox;
typedef struct cp_sys_mutex* sys_mutex_t;
typedef struct cp_sys_sem* sys_sem_t;
typedef struct cp_sys_mbox* sys_mbox_t;
typedef pthread_t sys_thread_t;
typedef int sys_prot_t;

#define SYS_MBOX_NULL NULL
#define SYS_SEM_NULL NULL
#define sys_mutex_valid(m) (*(m) != NULL)
#define sys_mutex_set_invalid(m) (*(m) = NULL)
#define sys_sem_valid(s) (*(s) != NULL)
#define sys_sem_set_invalid(s) (*(s) = NULL)
#define sys_mbox_valid(b) (*(b) != NULL)
#define sys_mbox_set_invalid(b) (*(b) = NULL)

// The calling thread's semaphore for the stack's synchronous calls, made on its first use and
// freed when the thread ends; a failure to make it aborts the process.
sys_sem_t* cp_thread_sem(void);
// Nothing: the semaphore lives as long as its thread.
void cp_thread_sem_free(void);

#define LWIP_NETCONN_THREAD_SEM_GET() cp_thread_sem()
#define LWIP_NETCONN_THREAD_SEM_ALLOC() ((void)cp_thread_sem())
#define LWIP_NETCONN_THREAD_SEM_FREE() cp_thread_sem_free()

#ifdef __cplusplus
}
#endif

#endif
