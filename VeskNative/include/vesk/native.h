/* The Vesk C glue: the terminal engine over libbrivant-vt, and the PTY functions.
 *
 * PTY functions report failures as an errno value (0 on success); vesk_process_directory
 * answers 0 or -1. All may be called from any thread. */
#ifndef VESK_NATIVE_H
#define VESK_NATIVE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- PTY ---- */

/* Starts `path` on a new pseudo-terminal of `columns` x `rows`, in `directory`, with exactly
 * the arguments `argv` (NULL-terminated, argv[0] the program name) and the environment `envp`
 * (NULL-terminated "KEY=value" strings). The child leads a new session whose controlling
 * terminal is the PTY; it inherits no descriptor but 0, 1 and 2 and no signal handler or mask.
 * On success stores the child's process id and the master descriptor (close-on-exec,
 * non-blocking; the caller owns it and must reap the child) and returns 0. Otherwise returns
 * the errno of the first failure, including the child's own failure to set itself up or to
 * execute (EIO when it could not say why), and leaves no child and no descriptor behind.
 * EINVAL when a pointer argument is NULL. */
int32_t vesk_pty_spawn(const char* path, const char* const* argv, const char* const* envp,
                       const char* directory, uint16_t columns, uint16_t rows, int32_t* out_pid,
                       int32_t* out_master);

/* Sets the window size of the PTY behind `master`; 0, or the errno of the ioctl. */
int32_t vesk_pty_resize(int32_t master, uint16_t columns, uint16_t rows, uint16_t pixel_width,
                        uint16_t pixel_height);

/* Sends `signal` to the process group of `leader` and to every other process of its session
 * (background jobs in groups of their own included). Does nothing unless `leader` is positive
 * and still leads its own session. Failures are ignored. */
void vesk_pty_signal_session(int32_t leader, int32_t signal);

/* Copies the current working directory of process `pid` into `buffer` (NUL-terminated).
 * Returns 0 when the whole path fit in `size` bytes; -1 when it was cut short (the truncated
 * path is left in the buffer) or could not be read. */
int32_t vesk_process_directory(int32_t pid, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* VESK_NATIVE_H */
