/* The Vesk C glue: the terminal engine over libbrivant-vt, and the PTY functions.
 *
 * Engine functions return 0 on success or a negative libbrivant-vt result code (-1 out of
 * memory, -2 invalid value, -3 out of space, -4 no value, -6 limit exceeded) unless a function
 * says otherwise. An engine is used by one thread at a time.
 *
 * PTY functions report failures as an errno value (0 on success); vesk_process_directory
 * answers 0 or -1. All may be called from any thread. */
#ifndef VESK_NATIVE_H
#define VESK_NATIVE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Engine ---- */

/* One terminal with everything needed to feed, draw, encode input for, select in, search and
 * snapshot it. */
typedef struct EngineHandle EngineHandle;

/* Receives bytes the engine produces; they are valid only during the call. */
typedef void (*EngineBytesCallback)(void* user, const uint8_t* bytes, size_t count);

/* Receives one cell of a frame: `codepoints` (count entries; NULL or count 0 for a blank cell)
 * are valid only during the call; width 1 narrow, 2 wide, 0 the spacer of a wide character;
 * colours 0xRRGGBB after inverse video; flags bit 0 bold, 1 italic, 2 underlined,
 * 3 strikethrough, 4 faint, 5 invisible, 6 selected, 7 blink, 8 overline. */
typedef void (*EngineCellCallback)(void* user, uint16_t column, uint16_t row,
                                   const uint32_t* codepoints, size_t count, uint8_t width,
                                   uint32_t foreground, uint32_t background, uint16_t flags,
                                   uint8_t underline, uint32_t underline_color);

/* What the shell's semantic-prompt marks said last. state: 0 no mark seen, 1 prompt, 2 input,
 * 3 command running, 4 command finished. revision and promptGeneration only grow. */
typedef struct EngineActivityRecord {
  uint8_t state;
  bool hasExitCode;
  int32_t exitCode;
  uint64_t revision;
  uint64_t promptGeneration;
} EngineActivityRecord;

typedef struct EngineFrameHeader {
  uint16_t columns;
  uint16_t rows;
  uint16_t cursorColumn;
  uint16_t cursorRow;
  uint8_t cursorVisible;
  uint8_t cursorBlinking;
  uint8_t cursorStyle; /* 0 bar, 1 block, 2 underline, 3 hollow block */
  uint32_t background; /* 0xRRGGBB */
  uint32_t foreground;
} EngineFrameHeader;

typedef struct EngineSearchState {
  uint64_t total;
  uint64_t selected;
  bool hasSelected;
  bool complete;
} EngineSearchState;

/* A new engine of columns x rows with the Vesk defaults (colours 220,224,232 on 24,27,33,
 * scrollback of 16 MiB and 10,000 rows, a 16 MiB stream continuation, mode 2027 on); NULL on
 * any failure. Release with vesk_engine_free. */
EngineHandle* vesk_engine_new(uint16_t columns, uint16_t rows);
/* Releases an engine; NULL is ignored. */
void vesk_engine_free(EngineHandle* engine);

/* Runs program output through the terminal; its replies reach `callback` during the call. */
void vesk_engine_feed(EngineHandle* engine, const uint8_t* bytes, size_t length,
                      EngineBytesCallback callback, void* user);
/* Resizes; an in-band size report reaches `callback` during the call. */
int32_t vesk_engine_resize(EngineHandle* engine, uint16_t columns, uint16_t rows,
                           uint32_t cell_width, uint32_t cell_height, EngineBytesCallback callback,
                           void* user);
/* Fills `header` and hands every visible cell, row by row, to `callback`. */
int32_t vesk_engine_frame(EngineHandle* engine, EngineFrameHeader* header,
                          EngineCellCallback callback, void* user);
/* Encodes a key (a macOS virtual key code) for the program; the bytes, when there are any,
 * reach `callback`. */
int32_t vesk_engine_key(EngineHandle* engine, uint16_t code, uint16_t modifiers,
                        uint16_t consumed_modifiers, uint32_t unshifted, const uint8_t* text,
                        size_t text_length, bool repeat, bool release, EngineBytesCallback callback,
                        void* user);
/* Encodes a paste of `text` for the program. 0 pasted (bytes to `callback`), 1 refused as
 * unsafe (nothing produced), -1 any other failure. */
int32_t vesk_engine_paste(EngineHandle* engine, const uint8_t* text, size_t length,
                          bool allow_unsafe, EngineBytesCallback callback, void* user);
/* Moves the viewport by `lines` (negative: into the scrollback), or to the bottom. */
void vesk_engine_scroll(EngineHandle* engine, int32_t lines, int32_t to_bottom);
/* One press (phase 0), release (1) or drag (2) of a selection gesture on viewport cell
 * (column, row); -2 for another phase or a zero columns, cell width or screen height. */
int32_t vesk_engine_pointer(EngineHandle* engine, uint8_t phase, uint16_t column, uint16_t row,
                            double x, double y, uint64_t time, uint64_t repeat_interval,
                            uint32_t columns, uint32_t cell_width, uint32_t screen_height,
                            bool rectangle);
/* Selects everything; 0 also when there is nothing to select. */
int32_t vesk_engine_select_all(EngineHandle* engine);
/* 1 when the terminal has a selection, else 0. */
int32_t vesk_engine_has_selection(EngineHandle* engine);
void vesk_engine_clear_selection(EngineHandle* engine);
/* The selection as plain text to `callback` (not called for an empty text): 0, 1 without a
 * selection, -1 on failure. */
int32_t vesk_engine_selection_text(EngineHandle* engine, EngineBytesCallback callback, void* user);
/* Starts, changes or (length 0) stops the scrollback search; -2 for a needle over 4096 bytes. */
int32_t vesk_engine_search_set(EngineHandle* engine, const uint8_t* needle, size_t length);
/* Advances the search a bounded amount (at most four steps) and reports its progress. */
int32_t vesk_engine_search_step(EngineHandle* engine, EngineSearchState* state);
/* Selects the next or previous match; -4 before the search is complete. */
int32_t vesk_engine_search_move(EngineHandle* engine, bool previous);
/* Sets the default colours (0xRRGGBB). */
int32_t vesk_engine_set_colors(EngineHandle* engine, uint32_t foreground, uint32_t background);
/* 1 when the program in the terminal asked for mouse reports, else 0. */
int32_t vesk_engine_mouse_tracking(EngineHandle* engine);
/* Encodes a mouse report (action 0 press, 1 release, 2 motion; button 0 none, 1 to 11) at
 * (x, y) pixels of a columns x rows view; the bytes, when there are any, reach `callback`.
 * -2 for a parameter out of range. */
int32_t vesk_engine_mouse(EngineHandle* engine, uint8_t action, uint8_t button, uint16_t modifiers,
                          float x, float y, uint32_t columns, uint32_t rows, uint32_t cell_width,
                          uint32_t cell_height, bool any_button_pressed,
                          EngineBytesCallback callback, void* user);
/* The terminal's snapshot to `callback`; -6 when it is empty or larger than 64 MiB. */
int32_t vesk_engine_snapshot(EngineHandle* engine, EngineBytesCallback callback, void* user);
/* A new engine holding the terminal of a snapshot (1 byte to 64 MiB), with its own colours,
 * limits and modes and a zeroed activity record; NULL when the snapshot cannot be restored. */
EngineHandle* vesk_engine_restore_snapshot(const uint8_t* bytes, size_t length);
void vesk_engine_activity(EngineHandle* engine, EngineActivityRecord* out);
/* Replaces the activity record and the last command (its first 4096 bytes; `text` may be NULL
 * only with length 0). */
void vesk_engine_restore_activity(EngineHandle* engine, EngineActivityRecord record,
                                  const uint8_t* text, size_t length);
/* Hands a reported text to `callback`: kind 0 the title, 1 the working directory (each only
 * when set and not empty, at most 4096 bytes), 2 the last command (always, possibly empty). */
void vesk_engine_metadata(EngineHandle* engine, uint32_t kind, EngineBytesCallback callback,
                          void* user);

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

/* Raises this process's soft limit on open descriptors to `wanted` (at most the hard limit) when
 * it is lower, and remembers the soft limit it had: programs that vesk_pty_spawn starts from then
 * on get that limit back, as if they had been started before the raise. Call it before any
 * thread starts. Returns 0, or the errno of the failing call (and nothing changed). */
int32_t vesk_raise_descriptor_limit(uint64_t wanted);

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
