// Resource-manager framework of the head unit (dispatch, iofunc, resmgr): the calls a program
// makes to take over paths in the name space and answer their opens.
//
// This build's back end covers each attached path with a node that the kernel refuses to open
// (EACCES, also for root): a read-only bind mount of a write-only sysctl file. A watcher process,
// started by dispatch_create, makes and undoes the mounts; when the program ends in any way
// (SIGKILL included) its end of the watcher's pipe closes and the watcher releases every path, so
// the registrations go away with the process as they do on the head unit. Only a connect table
// whose open handler refuses with EACCES can be served this way; resmgr_attach asks the handler
// once and refuses (ENOTSUP) any other. Writes to a covered path fail with EROFS.
//
// It acts only inside a private sandbox (a PID namespace of its own and no mount shared with
// another namespace); elsewhere dispatch_create fails with EPERM, so a test can never cover the
// files of the machine it runs on.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _dispatch dispatch_t;
typedef struct _dispatch_context dispatch_context_t;
typedef struct _resmgr_context resmgr_context_t;

typedef struct _io_open {
  uint16_t type;
  uint16_t combine_len;
  int32_t eflag;
  int32_t ioflag;
  uint16_t mode;
  const char* path;
} io_open_t;

typedef void RESMGR_HANDLE_T;
typedef int (*resmgr_open_fn)(resmgr_context_t* ctp, io_open_t* msg, RESMGR_HANDLE_T* handle,
                              void* extra);
typedef int (*resmgr_connect_fn)(resmgr_context_t* ctp, void* msg, RESMGR_HANDLE_T* handle,
                                 void* extra);

#define _RESMGR_CONNECT_NFUNCS 8
typedef struct _resmgr_connect_funcs {
  unsigned nfuncs;
  resmgr_open_fn open;
  resmgr_connect_fn unlink;
  resmgr_connect_fn rename;
  resmgr_connect_fn mknod;
  resmgr_connect_fn readlink;
  resmgr_connect_fn link;
  resmgr_connect_fn unblock;
  resmgr_connect_fn mount;
} resmgr_connect_funcs_t;

#define _RESMGR_IO_NFUNCS 4
typedef int (*resmgr_io_fn)(resmgr_context_t* ctp, void* msg, void* ocb);
typedef struct _resmgr_io_funcs {
  unsigned nfuncs;
  resmgr_io_fn read;
  resmgr_io_fn write;
  resmgr_io_fn close_ocb;
  resmgr_io_fn stat;
} resmgr_io_funcs_t;

typedef struct _iofunc_attr {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  uint32_t nlink;
  uint64_t nbytes;
} iofunc_attr_t;

typedef struct _resmgr_attr {
  unsigned flags;
  unsigned nparts_max;
  unsigned msg_max_size;
} resmgr_attr_t;

enum _file_type { _FTYPE_ANY = 0, _FTYPE_FILE = 1 };

// Default handlers: the open refuses with ENOENT, everything else with ENOSYS.
int iofunc_open_default(resmgr_context_t* ctp, io_open_t* msg, RESMGR_HANDLE_T* handle,
                        void* extra);
void iofunc_func_init(unsigned nconnect, resmgr_connect_funcs_t* connect, unsigned nio,
                      resmgr_io_funcs_t* io);
void iofunc_attr_init(iofunc_attr_t* attr, mode_t mode, iofunc_attr_t* dattr, void* client);

// NULL with errno on failure.
dispatch_t* dispatch_create(void);
int dispatch_destroy(dispatch_t* dpp);
// How long dispatch_block waits at most (NULL: for ever).
int dispatch_timeout(dispatch_t* dpp, const struct timespec* timeout);

// The id (>= 0) of the registration, or -1 with errno.
int resmgr_attach(dispatch_t* dpp, resmgr_attr_t* attr, const char* path, enum _file_type type,
                  unsigned flags, const resmgr_connect_funcs_t* connect,
                  const resmgr_io_funcs_t* io, RESMGR_HANDLE_T* handle);
int resmgr_detach(dispatch_t* dpp, int id, unsigned flags);

dispatch_context_t* dispatch_context_alloc(dispatch_t* dpp);
void dispatch_context_free(dispatch_context_t* ctp);
// Waits for the next message: the context, or NULL with errno ETIMEDOUT (time-out), EINTR
// (a signal) or another value (the framework failed).
dispatch_context_t* dispatch_block(dispatch_context_t* ctp);
int dispatch_handler(dispatch_context_t* ctp);

#ifdef __cplusplus
}  // extern "C"
#endif
