// Files that cross programs: atomic replace, marker files and switch files.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

// Writes `len` bytes to "<path>.tmp" and renames it over `path`, so that a reader never sees half
// a file. The temporary name is opened with O_NOFOLLOW (a link planted there is not followed) and
// the rename happens only when every byte was written and the file closed cleanly; on any failure
// the old file stays as it was, the temporary file is removed and false is returned (errno kept).
// The temporary file has `mode` (whatever the umask) before its first byte is written, also where
// an older one was left behind.
// Folders such as /fs/ram3 are shared with other programs: every open here is non-blocking and
// takes only a regular file (or creates one), so a FIFO, device or folder planted at the temporary
// name, a marker or a file to read is refused at once (false or -1, errno ENXIO or EINVAL) and is
// left where it is.
bool vyn_atomic_replace(const char* path, const void* data, size_t len, mode_t mode = 0644);
// The same with the temporary name given (a file whose temporary name is not "<path>.tmp").
bool vyn_atomic_replace_via(const char* path, const char* tmp, const void* data, size_t len,
                            mode_t mode = 0644);
bool vyn_atomic_replace_text(const char* path, const char* text, mode_t mode = 0644);
// The same for files that must survive a power cut (keys, pairings): the file is synced before
// the rename and its folder after it, and true means both are on disk. False after the rename
// (errno from the folder's sync) means the new file is in place but may not be on disk yet.
bool vyn_atomic_replace_synced(const char* path, const void* data, size_t len, mode_t mode = 0644);

// Rewrites a file in place, for the few files whose readers expect the name itself to be opened,
// truncated and written (route markers): creates it (with `mode`, the umask applying) or truncates
// it and writes `len` bytes. Never through a symbolic link (ELOOP), never blocking, only a regular
// file (a FIFO, device or folder there is refused at once with ENXIO, EISDIR or EINVAL and left as
// it is). False, errno kept, when it could not be opened or not every byte was written.
bool vyn_rewrite_file(const char* path, const void* data, size_t len, mode_t mode = 0644);

// Marker files: an empty file whose presence is the signal. Created with mode 0644 (whatever the
// umask), never through a symbolic link.
bool vyn_marker_create(const char* path);
bool vyn_marker_exists(const char* path);
// One-shot marker: true when it was there; it is removed. False with unlink's errno otherwise
// (ENOENT: none there).
bool vyn_marker_take(const char* path);
bool vyn_marker_remove(const char* path);

// Switch files: presence turns a mode on; some hold a number or a word.
bool vyn_switch_present(const char* path);
// The decimal (or 0x hexadecimal) number at the start of the file, after optional white space;
// `fallback` when the file is missing, unreadable or does not start with a number.
long vyn_switch_number(const char* path, long fallback);
// The decimal number at the start of the file as "%ld" reads it (optional white space and sign,
// then decimal digits: "010" is 10 and "0x10" is 0); `fallback` when the file is missing,
// unreadable, does not start with a number or holds one beyond the range of long.
long vyn_switch_decimal(const char* path, long fallback);
// The first word of the file (up to white space), at most `cap - 1` bytes, into `out`. False and an
// empty `out` when the file is missing or holds no word.
bool vyn_switch_word(const char* path, char* out, size_t cap);

// Reads at most `cap - 1` bytes of a small file into `out`, NUL-terminated. Returns the number of
// bytes read, or -1 when the file cannot be opened or is not a regular file.
ssize_t vyn_read_small_file(const char* path, char* out, size_t cap);

// Opens a file in a shared folder the way every helper here does: non-blocking while it opens,
// close-on-exec, and only when what is there is a regular file (or is created as one). Opening
// for writing never follows a symbolic link at the name (O_NOFOLLOW is added), so a link planted
// there cannot make the caller truncate or write a file elsewhere. Returns the descriptor, in
// blocking mode again, or -1 with errno: ELOOP for a link at a name opened for writing, ENXIO for
// a FIFO nobody reads (written), EINVAL for a FIFO, device or folder that opened anyway (it is
// closed again and left where it is), or the open's own error (ENOENT, EACCES, EISDIR, ...).
// Uses only open, fstat, fcntl and close, so a child between fork and exec may call it.
int vyn_open_shared(const char* path, int flags, mode_t mode = 0644);

// Words for a failure of the functions above, for a log line: "a symbolic link" (ELOOP), "not a
// regular file" (ENXIO, EINVAL), "a folder" (EISDIR), "too big" (EFBIG), else strerror's text.
const char* vyn_shared_file_error(int err);

// A shared file opened for reading as a stdio stream ("r", close-on-exec), under the rules of
// vyn_open_shared. Null with errno as there when it cannot be opened.
FILE* vyn_fopen_read(const char* path);

// Reads a whole shared file of at most `limit` bytes into `out` under the rules of
// vyn_open_shared. False with `out` empty when it cannot be opened (errno as there), when a read
// fails (errno of the read) or when it holds more than `limit` bytes (EFBIG).
bool vyn_read_file(const char* path, size_t limit, std::string* out);

// A file published again and again (a state file, a record other programs read): the failure
// streak of vyn_atomic_replace, so that the first failure of a streak is logged once (prefix,
// path, reason) and the first success after it too; every call tries again, so publishing goes
// on as soon as whatever stood at the temporary name is gone.
struct VynPublisher {
  bool failing = false;
  const char* tmp = nullptr;  // the temporary name when it is not "<path>.tmp"
};
// vyn_atomic_replace (vyn_atomic_replace_via with a `tmp`) with that log; returns what it
// returned.
bool vyn_publish(VynPublisher* publisher, const char* prefix, const char* path, const void* data,
                 size_t len, mode_t mode = 0644);
