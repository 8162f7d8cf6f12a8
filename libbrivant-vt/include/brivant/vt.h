/*
 * libbrivant-vt: a VT terminal emulator behind a C interface.
 *
 * Conventions shared by every function below:
 * - Fallible functions return a BrivantResultCode (BRIVANT_SUCCESS or a negative code) and
 *   nothing else.
 * - Objects are opaque handles made by a _new function, which takes an allocator (or NULL for
 *   the C heap) and an out-pointer, and released by the matching _free function, which accepts
 *   NULL. On any failure of _new the out-pointer receives NULL and nothing stays allocated.
 * - The library keeps the caller's BrivantCAllocator by pointer and reads it at every
 *   allocation: the record must outlive every object and buffer made with it.
 * - Records that may grow begin with a uint64_t size. For records the library produces whole it
 *   writes the size itself; for records the caller passes in or sizes, the caller sets it.
 * - Objects take no locks: each one is used by one thread at a time, and callbacks run on the
 *   calling thread inside the call that raised them.
 */
#ifndef BRIVANT_VT_H
#define BRIVANT_VT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The library's version; the shared library's SONAME carries the major number. */
#define BRIVANT_VT_VERSION_MAJOR 0
#define BRIVANT_VT_VERSION_MINOR 1
#define BRIVANT_VT_VERSION_PATCH 0
#define BRIVANT_VT_VERSION_STRING "0.1.0"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define BRIVANT_API __attribute__((visibility("default")))
#else
#define BRIVANT_API
#endif

/* ---- Result codes ------------------------------------------------------------------------ */

typedef int BrivantResultCode;

#define BRIVANT_SUCCESS 0
/* An allocation failed; nothing was changed. */
#define BRIVANT_OUT_OF_MEMORY (-1)
/* A NULL handle or out-pointer, an unknown kind or option, or a value out of range. */
#define BRIVANT_INVALID_VALUE (-2)
/* The caller's buffer is too small; the length needed is stored through the out-length. */
#define BRIVANT_OUT_OF_SPACE (-3)
/* There is nothing to report (no selection, colour not set, no cell). */
#define BRIVANT_NO_VALUE (-4)
/* The snapshot decoder's reader failed. */
#define BRIVANT_READ_FAILED (-5)
/* A size or count limit was exceeded. */
#define BRIVANT_LIMIT_EXCEEDED (-6)
/* A paste was refused as unsafe. */
#define BRIVANT_UNSAFE_PASTE (-7)

/* ---- Allocator --------------------------------------------------------------------------- */

/*
 * The four operations of a caller-supplied allocator. `alignment` is log2 of the byte
 * alignment; `ret_addr` is an opaque return address passed through for diagnostics.
 */
typedef struct BrivantCAllocatorVTable {
  /* At least `len` bytes with the alignment, or NULL. */
  void *(*alloc)(void *ctx, size_t len, uint8_t alignment, size_t ret_addr);
  /* Grow or shrink the block in place; false leaves it untouched. */
  bool (*resize)(void *ctx, void *memory, size_t memory_len, uint8_t alignment, size_t new_len,
                 size_t ret_addr);
  /* The block at its new length (possibly moved), or NULL when this allocator cannot do it. */
  void *(*remap)(void *ctx, void *memory, size_t memory_len, uint8_t alignment, size_t new_len,
                 size_t ret_addr);
  /* Release a block of `memory_len` bytes. */
  void (*free)(void *ctx, void *memory, size_t memory_len, uint8_t alignment, size_t ret_addr);
} BrivantCAllocatorVTable;

/* An allocator: `ctx` is passed unchanged as the first argument of every operation. */
typedef struct BrivantCAllocator {
  void *ctx;
  const BrivantCAllocatorVTable *vtable;
} BrivantCAllocator;

/*
 * Releases a byte buffer that a library call allocated for the caller, with the allocator the
 * caller passed to that call (NULL for the C heap). A NULL pointer or a zero length does nothing.
 */
BRIVANT_API void brivant_free(const BrivantCAllocator *allocator, uint8_t *ptr, size_t len);

/* ---- Terminal ---------------------------------------------------------------------------- */

/* One emulated terminal with the byte stream that feeds it and its callback slots. */
typedef struct BrivantTerminal BrivantTerminal;

/* A byte string: `len` bytes at `ptr` (never NULL when the library hands it out), not
 * NUL-terminated. */
typedef struct BrivantString {
  const uint8_t *ptr;
  size_t len;
} BrivantString;

typedef struct BrivantRgb {
  uint8_t r, g, b;
} BrivantRgb;

/* 256 colours in index order. */
typedef struct BrivantRgbPalette {
  BrivantRgb colors[256];
} BrivantRgbPalette;

/* A mode: the DEC private mode number, or an ANSI mode number plus 0x8000 (ANSI 4 is 32772). */
typedef struct BrivantModeValue {
  uint16_t mode;
  bool value;
} BrivantModeValue;

typedef struct BrivantScrollbar {
  uint64_t total;  /* rows of the screen, scrollback included */
  uint64_t offset; /* row of the viewport's first row */
  uint64_t len;    /* rows shown */
} BrivantScrollbar;

/* The memory one screen uses. */
typedef struct BrivantScreenMemory {
  uint64_t pages;
  uint64_t reserved_bytes;
  uint64_t resident_bytes;
  uint64_t compressed_pages;
  uint64_t compressed_bytes;
  uint64_t image_bytes;
} BrivantScreenMemory;

/* Sized by the caller (at least 112 bytes); the library leaves `size` as written. */
typedef struct BrivantMemoryUsage {
  uint64_t size;
  bool valid;
  BrivantScreenMemory primary;
  BrivantScreenMemory alternate; /* all 0 without an alternate screen */
} BrivantMemoryUsage;

/* What a BrivantStyleColor holds. */
typedef enum BrivantStyleColorTag {
  BRIVANT_STYLE_COLOR_NONE = 0,    /* the default colour */
  BRIVANT_STYLE_COLOR_PALETTE = 1, /* value: the palette index in the low byte */
  BRIVANT_STYLE_COLOR_RGB = 2,     /* value: r, g and b from the low byte up */
} BrivantStyleColorTag;

/* A colour of a style. */
typedef struct BrivantStyleColor {
  uint32_t tag; /* BrivantStyleColorTag */
  uint64_t value;
} BrivantStyleColor;

/* Underline styles of a BrivantStyle. */
typedef enum BrivantUnderline {
  BRIVANT_UNDERLINE_NONE = 0,
  BRIVANT_UNDERLINE_SINGLE = 1,
  BRIVANT_UNDERLINE_DOUBLE = 2,
  BRIVANT_UNDERLINE_CURLY = 3,
  BRIVANT_UNDERLINE_DOTTED = 4,
  BRIVANT_UNDERLINE_DASHED = 5,
} BrivantUnderline;

/* The C form of a cell style (72 bytes); written whole by the library, size included. */
typedef struct BrivantStyle {
  uint64_t size;
  BrivantStyleColor fg;
  BrivantStyleColor bg;
  BrivantStyleColor underline_color;
  bool bold;
  bool italic;
  bool faint;
  bool blink;
  bool inverse;
  bool invisible;
  bool strikethrough;
  bool overline;
  uint32_t underline; /* BrivantUnderline */
} BrivantStyle;

/*
 * One cell of the terminal (24 bytes, produced whole by the library). It names a page of the
 * terminal's page list and is meaningful only until the pages next change (a write, resize,
 * viewport scroll, scrollback-limit change or reset): fetch a fresh one before handing it back.
 */
typedef struct BrivantGridRef {
  uint64_t size;
  void *node;
  uint16_t x;
  uint16_t y;
} BrivantGridRef;

/* A selection from `start` to `end` (inclusive), 64 bytes. */
typedef struct BrivantSelectionRange {
  uint64_t size;
  BrivantGridRef start;
  BrivantGridRef end;
  bool rectangle; /* block selection instead of a stream of cells */
} BrivantSelectionRange;

/*
 * Coordinate spaces of a BrivantPoint. SCREEN and HISTORY both count from the oldest row kept:
 * SCREEN spans every row, the active area included, while HISTORY ends at the row above the
 * active area (the scrollback); a HISTORY point further down still names its row, as the SCREEN
 * point of the same row would.
 */
typedef enum BrivantPointTag {
  BRIVANT_POINT_ACTIVE = 0,   /* row 0: the top row of the active area */
  BRIVANT_POINT_VIEWPORT = 1, /* row 0: the top row shown */
  BRIVANT_POINT_SCREEN = 2,   /* row 0: the oldest row kept; every row */
  BRIVANT_POINT_HISTORY = 3,  /* row 0: the oldest row kept; scrollback rows only */
} BrivantPointTag;

typedef struct BrivantPointCoordinate {
  uint16_t x;
  uint32_t y;
} BrivantPointCoordinate;

typedef struct BrivantPoint {
  uint32_t tag; /* BrivantPointTag */
  union {
    BrivantPointCoordinate coord;
    uint8_t padding[16];
  } value;
} BrivantPoint;

typedef enum BrivantScrollViewportTag {
  BRIVANT_SCROLL_VIEWPORT_TOP = 0,    /* the oldest rows */
  BRIVANT_SCROLL_VIEWPORT_BOTTOM = 1, /* follow the active area again */
  BRIVANT_SCROLL_VIEWPORT_DELTA = 2,  /* by value.delta rows (negative: older) */
  BRIVANT_SCROLL_VIEWPORT_ROW = 3,    /* value.row (from the oldest row) at the top */
  BRIVANT_SCROLL_VIEWPORT_PROMPT = 4, /* by value.delta prompts (negative: earlier) */
} BrivantScrollViewportTag;

typedef struct BrivantScrollViewport {
  uint32_t tag; /* BrivantScrollViewportTag */
  union {
    int64_t delta;
    uint64_t row;
    uint8_t padding[16];
  } value;
} BrivantScrollViewport;

/* ---- Embedder callbacks ------------------------------------------------------------------
 * Every callback receives the terminal and the user data of option 0, runs synchronously on
 * the calling thread inside the call that raised it, and may not keep any pointer it receives
 * beyond its return. Strings are never NULL (an empty one has length 0). Records the library
 * hands out begin with a size: read no field beyond it.
 */

/* Filled by the `size` callback (12 bytes). */
typedef struct BrivantSizeReport {
  uint16_t rows;
  uint16_t columns;
  uint32_t cell_width;
  uint32_t cell_height;
} BrivantSizeReport;

/* Filled by the `device_attributes` callback (160 bytes; passed uninitialised). */
typedef struct BrivantDeviceAttributes {
  uint16_t conformance_level; /* DA1 first parameter */
  uint16_t features[64];      /* DA1 feature list */
  uint64_t feature_count;     /* valid entries of features; above 64 counts as 64 */
  uint16_t device_type;       /* DA2 */
  uint16_t firmware_version;  /* DA2 */
  uint16_t rom_cartridge;     /* DA2 */
  uint32_t unit_id;           /* DA3, as 8 hexadecimal digits */
} BrivantDeviceAttributes;

/* OSC 9 and OSC 777 notifications (40 bytes). OSC 9 gives an empty title. */
typedef struct BrivantDesktopNotification {
  uint64_t size;
  const uint8_t *title;
  size_t title_len;
  const uint8_t *body;
  size_t body_len;
} BrivantDesktopNotification;

/* States of an OSC 9;4 progress report. */
typedef enum BrivantProgressState {
  BRIVANT_PROGRESS_REMOVE = 0,
  BRIVANT_PROGRESS_SET = 1,
  BRIVANT_PROGRESS_ERROR = 2,
  BRIVANT_PROGRESS_INDETERMINATE = 3,
  BRIVANT_PROGRESS_PAUSE = 4,
} BrivantProgressState;

/* OSC 9;4 (16 bytes). */
typedef struct BrivantProgressReport {
  uint64_t size;
  uint32_t state;  /* BrivantProgressState */
  int8_t progress; /* 0..100, or -1 when none was given */
} BrivantProgressReport;

/* Kinds of an OSC 133 mark. */
typedef enum BrivantSemanticPromptKind {
  BRIVANT_SEMANTIC_PROMPT_START = 1,  /* a prompt begins (prompt_kind says which) */
  BRIVANT_SEMANTIC_INPUT_START = 2,   /* the user's input begins */
  BRIVANT_SEMANTIC_COMMAND_START = 3, /* the command runs; `command` holds its line */
  BRIVANT_SEMANTIC_COMMAND_END = 4,   /* the command ended: exit code and the err= text */
} BrivantSemanticPromptKind;

/* Kinds of prompt of a BRIVANT_SEMANTIC_PROMPT_START mark. */
typedef enum BrivantPromptKind {
  BRIVANT_PROMPT_INITIAL = 0,
  BRIVANT_PROMPT_RIGHT = 1,
  BRIVANT_PROMPT_CONTINUATION = 2,
  BRIVANT_PROMPT_SECONDARY = 3,
} BrivantPromptKind;

/* OSC 133 marks (56 bytes). */
typedef struct BrivantSemanticPromptEvent {
  uint64_t size;
  uint32_t kind;        /* BrivantSemanticPromptKind */
  uint32_t prompt_kind; /* BrivantPromptKind, for BRIVANT_SEMANTIC_PROMPT_START */
  bool has_exit_code;
  int32_t exit_code;
  const uint8_t *command;
  uint64_t command_len;
  const uint8_t *error;
  uint64_t error_len;
} BrivantSemanticPromptEvent;

/* States of an OSC 7501 program status report. */
typedef enum BrivantProgramState {
  BRIVANT_PROGRAM_IDLE = 0,
  BRIVANT_PROGRAM_WORKING = 1,
  BRIVANT_PROGRAM_DONE = 2,
  BRIVANT_PROGRAM_BLOCKED = 3,
  BRIVANT_PROGRAM_ERROR = 4,
  BRIVANT_PROGRAM_CLEAR = 5,
} BrivantProgramState;

/* What a blocked program waits for. */
typedef enum BrivantProgramWaitKind {
  BRIVANT_PROGRAM_WAIT_NONE = 0,
  BRIVANT_PROGRAM_WAIT_PERMISSION = 1,
  BRIVANT_PROGRAM_WAIT_QUESTION = 2,
  BRIVANT_PROGRAM_WAIT_AUTH = 3,
} BrivantProgramWaitKind;

/* OSC 7501 reports (88 bytes). */
typedef struct BrivantProgramStatusReport {
  uint64_t size;
  uint32_t state;  /* BrivantProgramState */
  uint32_t kind;   /* BrivantProgramWaitKind */
  int8_t progress; /* 0..100, or -1 when none was given */
  const uint8_t *id;
  uint64_t id_len;
  const uint8_t *app;
  uint64_t app_len;
  const uint8_t *title; /* UTF-8, at most 192 bytes */
  uint64_t title_len;
  const uint8_t *message; /* UTF-8, at most 2048 bytes */
  uint64_t message_len;
} BrivantProgramStatusReport;

/* An OSC or APC string the library does not know (136 bytes). */
typedef struct BrivantUnknownSequence {
  uint32_t kind; /* 0 APC, 1 OSC */
  uint8_t padding0[4];
  bool truncated; /* cut at the capture limit */
  const uint8_t *data; /* the whole body; for an OSC its number and ';' included */
  uint64_t data_len;
  uint32_t terminator; /* OSC only: 0 ST, 1 BEL */
  uint8_t reserved[100];
} BrivantUnknownSequence;

/* XTWINOPS 8: kind 0 (text area in cells); a missing parameter is 0. */
typedef struct BrivantResizeWindowRequest {
  uint32_t kind;
  uint8_t padding0[4];
  uint16_t rows;
  uint16_t columns;
} BrivantResizeWindowRequest;

/* One clipboard item (32 bytes). */
typedef struct BrivantClipboardEntry {
  const uint8_t *mime;
  size_t mime_len;
  const uint8_t *data;
  size_t data_len;
} BrivantClipboardEntry;

typedef enum BrivantClipboardKind {
  BRIVANT_CLIPBOARD_STANDARD = 0,
  BRIVANT_CLIPBOARD_SELECTION = 1,
  BRIVANT_CLIPBOARD_PRIMARY = 2,
} BrivantClipboardKind;

typedef struct BrivantClipboardReadReply {
  uint64_t reserved;
  uint32_t status; /* 0 ok, 1 denied, 2 unavailable, 3 busy, 4 failed; above 4: unavailable */
  const BrivantClipboardEntry *entries;
  uint64_t entry_count;
  const BrivantString *available_types;
  uint64_t available_type_count;
  bool remember; /* record the request's password as a read grant */
} BrivantClipboardReadReply;

typedef struct BrivantClipboardReadRequest BrivantClipboardReadRequest;
/* OSC 52 queries and OSC 5522 reads (80 bytes). Answer by calling `reply` once before the
 * callback returns. */
struct BrivantClipboardReadRequest {
  uint64_t size;
  uint32_t kind; /* BrivantClipboardKind */
  const BrivantString *mime_types;
  uint64_t mime_type_count;
  bool list_types;
  const uint8_t *name;
  uint64_t name_len;
  bool authorized;
  bool has_password;
  void *context;
  void (*reply)(const BrivantClipboardReadRequest *request,
                const BrivantClipboardReadReply *reply);
};

typedef struct BrivantClipboardWriteReply {
  uint64_t reserved;
  uint32_t status; /* 0 ok, 1 denied, 2 unavailable, 3 busy, 4 invalid, 5 failed */
  bool remember;   /* record the request's password as a write grant */
} BrivantClipboardWriteReply;

typedef struct BrivantClipboardWriteRequest BrivantClipboardWriteRequest;
/* OSC 52 writes and OSC 5522 writes (72 bytes); entry_count 0 clears the clipboard. */
struct BrivantClipboardWriteRequest {
  uint64_t size;
  uint32_t kind; /* BrivantClipboardKind */
  const BrivantClipboardEntry *entries;
  uint64_t entry_count;
  const uint8_t *name;
  uint64_t name_len;
  bool authorized;
  bool has_password;
  void *context;
  void (*reply)(const BrivantClipboardWriteRequest *request,
                const BrivantClipboardWriteReply *reply);
};

/* Replies to the program in the terminal; data[len] is a readable 0 byte. */
typedef void (*BrivantWritePtyFn)(BrivantTerminal *t, void *userdata, const uint8_t *data,
                                  size_t len);
/* bell, title_changed, pwd_changed, reset. */
typedef void (*BrivantNotifyFn)(BrivantTerminal *t, void *userdata);
/* enquiry (length 0: no answerback) and xtversion (length 0: "libbrivant"). */
typedef BrivantString (*BrivantStringFn)(BrivantTerminal *t, void *userdata);
/* Return true after filling the record; false: no reply. */
typedef bool (*BrivantSizeFn)(BrivantTerminal *t, void *userdata, BrivantSizeReport *out);
/* Store 0 (light) or 1 (dark) and return true; false: no reply. */
typedef bool (*BrivantColorSchemeFn)(BrivantTerminal *t, void *userdata, uint32_t *out);
/* Return true after filling the record; false selects level 62, feature 22, type 1. */
typedef bool (*BrivantDeviceAttributesFn)(BrivantTerminal *t, void *userdata,
                                          BrivantDeviceAttributes *out);
typedef void (*BrivantClipboardWriteFn)(BrivantTerminal *t, void *userdata,
                                        const BrivantClipboardWriteRequest *request);
typedef void (*BrivantClipboardReadFn)(BrivantTerminal *t, void *userdata,
                                       const BrivantClipboardReadRequest *request);
typedef void (*BrivantDesktopNotificationFn)(BrivantTerminal *t, void *userdata,
                                             const BrivantDesktopNotification *n);
typedef void (*BrivantProgressReportFn)(BrivantTerminal *t, void *userdata,
                                        const BrivantProgressReport *r);
typedef void (*BrivantUnknownSequenceFn)(BrivantTerminal *t, void *userdata,
                                         const BrivantUnknownSequence *s);
typedef void (*BrivantRenderHoldFn)(BrivantTerminal *t, void *userdata, bool hold);
typedef void (*BrivantSemanticPromptFn)(BrivantTerminal *t, void *userdata,
                                        const BrivantSemanticPromptEvent *e);
typedef void (*BrivantProgramStatusFn)(BrivantTerminal *t, void *userdata,
                                       const BrivantProgramStatusReport *r);
typedef void (*BrivantResizeWindowFn)(BrivantTerminal *t, void *userdata,
                                      const BrivantResizeWindowRequest *r);

/* Cursor styles of option 22. */
typedef enum BrivantCursorStyle {
  BRIVANT_CURSOR_BAR = 0,
  BRIVANT_CURSOR_BLOCK = 1,
  BRIVANT_CURSOR_UNDERLINE = 2,
  BRIVANT_CURSOR_BLOCK_HOLLOW = 3, /* the fourth style: an outlined block */
} BrivantCursorStyle;

/* Pointer shapes a program asks for (OSC 22), read by query 41. */
typedef enum BrivantMouseShape {
  BRIVANT_MOUSE_SHAPE_DEFAULT = 0,
  BRIVANT_MOUSE_SHAPE_CONTEXT_MENU = 1,
  BRIVANT_MOUSE_SHAPE_HELP = 2,
  BRIVANT_MOUSE_SHAPE_POINTER = 3,
  BRIVANT_MOUSE_SHAPE_PROGRESS = 4,
  BRIVANT_MOUSE_SHAPE_WAIT = 5,
  BRIVANT_MOUSE_SHAPE_CELL = 6,
  BRIVANT_MOUSE_SHAPE_CROSSHAIR = 7,
  BRIVANT_MOUSE_SHAPE_TEXT = 8,
  BRIVANT_MOUSE_SHAPE_VERTICAL_TEXT = 9,
  BRIVANT_MOUSE_SHAPE_ALIAS = 10,
  BRIVANT_MOUSE_SHAPE_COPY = 11,
  BRIVANT_MOUSE_SHAPE_MOVE = 12,
  BRIVANT_MOUSE_SHAPE_NO_DROP = 13,
  BRIVANT_MOUSE_SHAPE_NOT_ALLOWED = 14,
  BRIVANT_MOUSE_SHAPE_GRAB = 15,
  BRIVANT_MOUSE_SHAPE_GRABBING = 16,
  BRIVANT_MOUSE_SHAPE_ALL_SCROLL = 17,
  BRIVANT_MOUSE_SHAPE_COL_RESIZE = 18,
  BRIVANT_MOUSE_SHAPE_ROW_RESIZE = 19,
  BRIVANT_MOUSE_SHAPE_N_RESIZE = 20,
  BRIVANT_MOUSE_SHAPE_E_RESIZE = 21,
  BRIVANT_MOUSE_SHAPE_S_RESIZE = 22,
  BRIVANT_MOUSE_SHAPE_W_RESIZE = 23,
  BRIVANT_MOUSE_SHAPE_NE_RESIZE = 24,
  BRIVANT_MOUSE_SHAPE_NW_RESIZE = 25,
  BRIVANT_MOUSE_SHAPE_SE_RESIZE = 26,
  BRIVANT_MOUSE_SHAPE_SW_RESIZE = 27,
  BRIVANT_MOUSE_SHAPE_EW_RESIZE = 28,
  BRIVANT_MOUSE_SHAPE_NS_RESIZE = 29,
  BRIVANT_MOUSE_SHAPE_NESW_RESIZE = 30,
  BRIVANT_MOUSE_SHAPE_NWSE_RESIZE = 31,
  BRIVANT_MOUSE_SHAPE_ZOOM_IN = 32,
  BRIVANT_MOUSE_SHAPE_ZOOM_OUT = 33,
} BrivantMouseShape;

/* ---- Options (brivant_terminal_set) ------------------------------------------------------
 * Callback options take the function pointer itself as `value` (NULL removes it; strict ISO C
 * has no cast from a function pointer to void *, so copy the pointer's bytes into one); the
 * others take a pointer to the value shown (NULL: unset or back to the default).
 */
typedef enum BrivantTerminalOption {
  BRIVANT_TERMINAL_OPT_USERDATA = 0,            /* the pointer itself */
  BRIVANT_TERMINAL_OPT_WRITE_PTY = 1,           /* BrivantWritePtyFn */
  BRIVANT_TERMINAL_OPT_BELL = 2,                /* BrivantNotifyFn */
  BRIVANT_TERMINAL_OPT_ENQUIRY = 3,             /* BrivantStringFn */
  BRIVANT_TERMINAL_OPT_XTVERSION = 4,           /* BrivantStringFn */
  BRIVANT_TERMINAL_OPT_TITLE_CHANGED = 5,       /* BrivantNotifyFn */
  BRIVANT_TERMINAL_OPT_SIZE = 6,                /* BrivantSizeFn */
  BRIVANT_TERMINAL_OPT_COLOR_SCHEME = 7,        /* BrivantColorSchemeFn */
  BRIVANT_TERMINAL_OPT_DEVICE_ATTRIBUTES = 8,   /* BrivantDeviceAttributesFn */
  BRIVANT_TERMINAL_OPT_TITLE = 9,               /* BrivantString */
  BRIVANT_TERMINAL_OPT_PWD = 10,                /* BrivantString */
  BRIVANT_TERMINAL_OPT_FOREGROUND = 11,         /* BrivantRgb */
  BRIVANT_TERMINAL_OPT_BACKGROUND = 12,         /* BrivantRgb */
  BRIVANT_TERMINAL_OPT_CURSOR_COLOR = 13,       /* BrivantRgb */
  BRIVANT_TERMINAL_OPT_PALETTE = 14,            /* BrivantRgbPalette */
  BRIVANT_TERMINAL_OPT_IMAGE_LIMIT = 15,        /* uint64_t */
  BRIVANT_TERMINAL_OPT_KITTY_FILE_MEDIUM = 16,  /* bool */
  BRIVANT_TERMINAL_OPT_KITTY_TEMP_DIR = 17,     /* BrivantString, at most 1024 bytes */
  BRIVANT_TERMINAL_OPT_KITTY_SHM_MEDIUM = 18,   /* bool */
  BRIVANT_TERMINAL_OPT_APC_LIMIT = 19,          /* uint64_t */
  BRIVANT_TERMINAL_OPT_KITTY_APC_LIMIT = 20,    /* uint64_t */
  BRIVANT_TERMINAL_OPT_SELECTION = 21,          /* BrivantSelectionRange */
  BRIVANT_TERMINAL_OPT_CURSOR_STYLE = 22,       /* uint32_t BrivantCursorStyle; default block */
  BRIVANT_TERMINAL_OPT_CURSOR_BLINK = 23,       /* bool */
  BRIVANT_TERMINAL_OPT_GLYPH_PROTOCOL = 24,     /* bool */
  BRIVANT_TERMINAL_OPT_PWD_CHANGED = 25,        /* BrivantNotifyFn */
  BRIVANT_TERMINAL_OPT_CLIPBOARD_WRITE = 26,    /* BrivantClipboardWriteFn */
  BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES = 27,   /* uint64_t */
  BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS = 28,    /* uint64_t */
  BRIVANT_TERMINAL_OPT_DESKTOP_NOTIFICATION = 29, /* BrivantDesktopNotificationFn */
  BRIVANT_TERMINAL_OPT_PROGRESS_REPORT = 30,    /* BrivantProgressReportFn */
  BRIVANT_TERMINAL_OPT_CONTINUATION_LIMIT = 31, /* uint64_t; unfinished-sequence bytes kept; 0: off */
  BRIVANT_TERMINAL_OPT_TITLE_REPORT = 32,       /* bool */
  BRIVANT_TERMINAL_OPT_MODE_DEFAULT = 33,       /* BrivantModeValue: current and default */
  BRIVANT_TERMINAL_OPT_MODE = 34,               /* BrivantModeValue: current only */
  BRIVANT_TERMINAL_OPT_UNKNOWN_SEQUENCE = 35,   /* BrivantUnknownSequenceFn */
  BRIVANT_TERMINAL_OPT_UNKNOWN_CAPTURE_LIMIT = 36, /* uint64_t */
  BRIVANT_TERMINAL_OPT_TERMINAL_NAME = 37,      /* BrivantString, at most 128 bytes */
  BRIVANT_TERMINAL_OPT_CLIPBOARD_READ = 38,     /* BrivantClipboardReadFn */
  BRIVANT_TERMINAL_OPT_KITTY_CLIPBOARD_LIMIT = 39, /* uint64_t */
  BRIVANT_TERMINAL_OPT_UNREAD_FLAG = 40,        /* bool, default true; stored, read by nothing */
  BRIVANT_TERMINAL_OPT_RENDER_HOLD = 41,        /* BrivantRenderHoldFn */
  BRIVANT_TERMINAL_OPT_SEMANTIC_PROMPT = 42,    /* BrivantSemanticPromptFn */
  BRIVANT_TERMINAL_OPT_RESET = 43,              /* BrivantNotifyFn */
  BRIVANT_TERMINAL_OPT_CHECKSUM_REPORT = 44,    /* bool */
  BRIVANT_TERMINAL_OPT_CHECKSUM_EXTENSIONS = 45, /* uint8_t, at most 31 */
  BRIVANT_TERMINAL_OPT_PROGRAM_STATUS = 46,     /* BrivantProgramStatusFn */
  BRIVANT_TERMINAL_OPT_RESIZE_WINDOW = 47,      /* BrivantResizeWindowFn */
} BrivantTerminalOption;

/* ---- Queries (brivant_terminal_get) ------------------------------------------------------ */
typedef enum BrivantTerminalData {
  BRIVANT_TERMINAL_DATA_COLUMNS = 1,            /* uint16_t */
  BRIVANT_TERMINAL_DATA_ROWS = 2,               /* uint16_t */
  BRIVANT_TERMINAL_DATA_CURSOR_X = 3,           /* uint16_t */
  BRIVANT_TERMINAL_DATA_CURSOR_Y = 4,           /* uint16_t */
  BRIVANT_TERMINAL_DATA_CURSOR_PENDING_WRAP = 5, /* bool */
  BRIVANT_TERMINAL_DATA_ACTIVE_SCREEN = 6,      /* uint32_t: 0 primary, 1 alternate */
  BRIVANT_TERMINAL_DATA_CURSOR_VISIBLE = 7,     /* bool */
  BRIVANT_TERMINAL_DATA_KITTY_KEYBOARD_FLAGS = 8, /* uint8_t */
  BRIVANT_TERMINAL_DATA_SCROLLBAR = 9,          /* BrivantScrollbar */
  BRIVANT_TERMINAL_DATA_CURSOR_STYLE = 10,      /* BrivantStyle: the pen new text gets */
  BRIVANT_TERMINAL_DATA_MOUSE_TRACKING = 11,    /* bool */
  BRIVANT_TERMINAL_DATA_TITLE = 12,             /* BrivantString, borrowed */
  BRIVANT_TERMINAL_DATA_PWD = 13,               /* BrivantString, borrowed */
  BRIVANT_TERMINAL_DATA_TOTAL_ROWS = 14,        /* uint64_t */
  BRIVANT_TERMINAL_DATA_SCROLLBACK_ROWS = 15,   /* uint64_t */
  BRIVANT_TERMINAL_DATA_WIDTH_PX = 16,          /* uint32_t */
  BRIVANT_TERMINAL_DATA_HEIGHT_PX = 17,         /* uint32_t */
  BRIVANT_TERMINAL_DATA_FOREGROUND = 18,        /* BrivantRgb; BRIVANT_NO_VALUE when unset */
  BRIVANT_TERMINAL_DATA_BACKGROUND = 19,        /* BrivantRgb; BRIVANT_NO_VALUE when unset */
  BRIVANT_TERMINAL_DATA_CURSOR_COLOR = 20,      /* BrivantRgb; BRIVANT_NO_VALUE when unset */
  BRIVANT_TERMINAL_DATA_PALETTE = 21,           /* BrivantRgbPalette */
  BRIVANT_TERMINAL_DATA_DEFAULT_FOREGROUND = 22, /* BrivantRgb; BRIVANT_NO_VALUE when unset */
  BRIVANT_TERMINAL_DATA_DEFAULT_BACKGROUND = 23, /* BrivantRgb; BRIVANT_NO_VALUE when unset */
  BRIVANT_TERMINAL_DATA_DEFAULT_CURSOR_COLOR = 24, /* BrivantRgb; BRIVANT_NO_VALUE when unset */
  BRIVANT_TERMINAL_DATA_DEFAULT_PALETTE = 25,   /* BrivantRgbPalette */
  BRIVANT_TERMINAL_DATA_IMAGE_LIMIT = 26,       /* uint64_t */
  BRIVANT_TERMINAL_DATA_KITTY_FILE_MEDIUM = 27, /* bool */
  BRIVANT_TERMINAL_DATA_KITTY_TEMP_DIR = 28,    /* BrivantString, borrowed */
  BRIVANT_TERMINAL_DATA_KITTY_SHM_MEDIUM = 29,  /* bool */
  BRIVANT_TERMINAL_DATA_IMAGE_STORAGE = 30,     /* void * */
  BRIVANT_TERMINAL_DATA_SELECTION = 31,         /* BrivantSelectionRange; NO_VALUE when none */
  BRIVANT_TERMINAL_DATA_VIEWPORT_AT_BOTTOM = 32, /* bool */
  BRIVANT_TERMINAL_DATA_ACTION_FAILED = 33,     /* bool, sticky */
  BRIVANT_TERMINAL_DATA_SCROLLBACK_BYTE_LIMIT = 34, /* uint64_t; NO_VALUE when unlimited */
  BRIVANT_TERMINAL_DATA_SCROLLBACK_ROW_LIMIT = 35,  /* uint64_t; NO_VALUE when unlimited */
  BRIVANT_TERMINAL_DATA_CONTINUATION_LIMIT = 36, /* uint64_t; 0 when tracking is off */
  BRIVANT_TERMINAL_DATA_MODE = 37,              /* BrivantModeValue: fill mode, get value */
  BRIVANT_TERMINAL_DATA_STREAM_IDLE = 38,       /* bool: between sequences */
  BRIVANT_TERMINAL_DATA_CURSOR_AT_PROMPT = 39,  /* bool */
  BRIVANT_TERMINAL_DATA_KITTY_CLIPBOARD_LIMIT = 40, /* uint64_t */
  BRIVANT_TERMINAL_DATA_MOUSE_SHAPE = 41,       /* uint32_t BrivantMouseShape */
  BRIVANT_TERMINAL_DATA_MEMORY_USAGE = 42,      /* BrivantMemoryUsage, size >= 112 */
} BrivantTerminalData;

/*
 * Creates a terminal of `columns` x `rows` cells with `allocator` (NULL: the C heap) and stores
 * it in *out. Results: BRIVANT_SUCCESS; BRIVANT_INVALID_VALUE for a NULL out or a zero
 * dimension; BRIVANT_OUT_OF_MEMORY when memory runs out. On failure *out is NULL and nothing
 * stays allocated.
 */
BRIVANT_API BrivantResultCode brivant_terminal_new(const BrivantCAllocator *allocator,
                                                   BrivantTerminal **out, uint16_t columns,
                                                   uint16_t rows);

/* Releases a terminal and everything it owns. NULL does nothing. */
BRIVANT_API void brivant_terminal_free(BrivantTerminal *terminal);

/*
 * Sets an option (BrivantTerminalOption; the value shapes are listed there). Results:
 * BRIVANT_SUCCESS; BRIVANT_INVALID_VALUE for a NULL terminal, an unknown option or a value out
 * of range; BRIVANT_OUT_OF_MEMORY when memory runs out or text options 9, 10 and 17 are too
 * long. A rejected value changes nothing.
 */
BRIVANT_API BrivantResultCode brivant_terminal_set(BrivantTerminal *terminal, uint32_t option,
                                                   const void *value);

/*
 * Reads a fact into *out (BrivantTerminalData). Strings are borrowed from the terminal and
 * valid until it next changes. Results: BRIVANT_SUCCESS; BRIVANT_INVALID_VALUE for a NULL
 * terminal or out, an unknown kind or a bad request; BRIVANT_NO_VALUE when there is no value
 * (unset colour, no selection, unlimited scrollback).
 */
BRIVANT_API BrivantResultCode brivant_terminal_get(BrivantTerminal *terminal, uint32_t kind,
                                                   void *out);

/*
 * Feeds a program's output. Replies and callbacks happen before it returns. Partial sequences
 * and characters carry over to the next call. Never fails; a NULL terminal does nothing.
 */
BRIVANT_API void brivant_terminal_vt_write(BrivantTerminal *terminal, const uint8_t *bytes,
                                           size_t len);

/*
 * Resizes the active area, with the cell size in pixels. With mode 2048 set the in-band size
 * report goes to write_pty. Results: BRIVANT_SUCCESS; BRIVANT_INVALID_VALUE for a NULL terminal
 * or a zero dimension; BRIVANT_OUT_OF_MEMORY when memory runs out (the terminal is then
 * unchanged).
 */
BRIVANT_API BrivantResultCode brivant_terminal_resize(BrivantTerminal *terminal, uint16_t columns,
                                                      uint16_t rows, uint32_t cell_width_px,
                                                      uint32_t cell_height_px);

/* Moves the viewport over the scrollback. A NULL terminal or an unknown tag does nothing. */
BRIVANT_API void brivant_terminal_scroll_viewport(BrivantTerminal *terminal,
                                                  BrivantScrollViewport scroll);

/*
 * Names the cell at `point` in *out (NULL: only checks the point). Results: BRIVANT_SUCCESS;
 * BRIVANT_INVALID_VALUE for a NULL terminal, an unknown tag or a point outside the screen.
 */
BRIVANT_API BrivantResultCode brivant_terminal_grid_ref(BrivantTerminal *terminal,
                                                        BrivantGridRef *out, BrivantPoint point);

/*
 * The range from the first to the last non-blank cell of the active screen, scrollback
 * included; the terminal's selection is not changed. Results: BRIVANT_SUCCESS;
 * BRIVANT_INVALID_VALUE for a NULL terminal or out; BRIVANT_NO_VALUE when every cell is blank.
 */
BRIVANT_API BrivantResultCode brivant_terminal_select_all(BrivantTerminal *terminal,
                                                          BrivantSelectionRange *out);

/* Output forms of selection formatting. */
typedef enum BrivantFormatKind {
  BRIVANT_FORMAT_PLAIN = 0, /* the text alone */
  BRIVANT_FORMAT_VT = 1,    /* palette, text with styles and links as escape sequences, pen */
  BRIVANT_FORMAT_HTML = 2,  /* palette as CSS variables, text in styled blocks */
} BrivantFormatKind;

/* How a selection is formatted (24 bytes, passed by value). */
typedef struct BrivantSelectionFormatOptions {
  uint64_t size;                     /* sizeof(BrivantSelectionFormatOptions); at least 24 */
  uint32_t kind;                     /* BrivantFormatKind */
  bool join_wrapped;                 /* soft-wrapped rows are joined without a line break */
  bool trim_trailing;                /* plain: trailing spaces dropped; VT: trailing blank rows */
  uint8_t reserved[2];
  const BrivantSelectionRange *selection; /* NULL: the terminal's current selection */
} BrivantSelectionFormatOptions;

/*
 * The text of a selection in a buffer allocated with `allocator` (NULL: the C heap), which the
 * caller releases with brivant_free(allocator, *out, *out_len). *out and *out_len are NULL and
 * 0 unless the call succeeds, and an empty text also gives NULL and 0. Results:
 * BRIVANT_SUCCESS; BRIVANT_OUT_OF_MEMORY; BRIVANT_INVALID_VALUE for a NULL terminal or out
 * pointer, a size below 24, an unknown kind or a NULL node in the given selection;
 * BRIVANT_NO_VALUE when no selection is given and none is active.
 */
BRIVANT_API BrivantResultCode brivant_terminal_selection_format_alloc(
    BrivantTerminal *terminal, const BrivantCAllocator *allocator, uint8_t **out,
    size_t *out_len, BrivantSelectionFormatOptions options);

/* ---- Key input ----------------------------------------------------------------------------
 * A key event says what the user did; a key encoder holds a copy of the terminal's keyboard
 * modes and turns events into the bytes the program in the terminal reads (the kitty keyboard
 * protocol when the program enabled it, xterm-style sequences otherwise). Per key: set every
 * field of the event, brivant_key_encoder_setopt_from_terminal, then brivant_key_encoder_encode
 * into a buffer of 256 bytes (after -3, into one of the reported size), and write the bytes to
 * the PTY. Encoding changes nothing in the terminal and allocates nothing.
 */

typedef struct BrivantKeyEvent BrivantKeyEvent;
typedef struct BrivantKeyEncoder BrivantKeyEncoder;

/* Modifier bits of key and mouse events; other bits are carried and ignored. */
typedef uint16_t BrivantInputMods;
#define BRIVANT_MODS_SHIFT ((BrivantInputMods)1u)
#define BRIVANT_MODS_CTRL ((BrivantInputMods)2u)
#define BRIVANT_MODS_ALT ((BrivantInputMods)4u)
#define BRIVANT_MODS_SUPER ((BrivantInputMods)8u)
#define BRIVANT_MODS_CAPS_LOCK ((BrivantInputMods)16u)
#define BRIVANT_MODS_NUM_LOCK ((BrivantInputMods)32u)

typedef enum BrivantKeyAction {
  BRIVANT_KEY_ACTION_RELEASE = 0,
  BRIVANT_KEY_ACTION_PRESS = 1,
  BRIVANT_KEY_ACTION_REPEAT = 2,
} BrivantKeyAction;

/* Physical keys, named after their place on a US layout; the numbers are fixed. */
typedef enum BrivantKey {
  BRIVANT_KEY_UNIDENTIFIED = 0, BRIVANT_KEY_BACKQUOTE = 1, BRIVANT_KEY_BACKSLASH = 2,
  BRIVANT_KEY_BRACKET_LEFT = 3, BRIVANT_KEY_BRACKET_RIGHT = 4, BRIVANT_KEY_COMMA = 5,
  BRIVANT_KEY_DIGIT_0 = 6, BRIVANT_KEY_DIGIT_1 = 7, BRIVANT_KEY_DIGIT_2 = 8,
  BRIVANT_KEY_DIGIT_3 = 9, BRIVANT_KEY_DIGIT_4 = 10, BRIVANT_KEY_DIGIT_5 = 11,
  BRIVANT_KEY_DIGIT_6 = 12, BRIVANT_KEY_DIGIT_7 = 13, BRIVANT_KEY_DIGIT_8 = 14,
  BRIVANT_KEY_DIGIT_9 = 15, BRIVANT_KEY_EQUAL = 16, BRIVANT_KEY_INTL_BACKSLASH = 17,
  BRIVANT_KEY_INTL_RO = 18, BRIVANT_KEY_INTL_YEN = 19, BRIVANT_KEY_KEY_A = 20,
  BRIVANT_KEY_KEY_B = 21, BRIVANT_KEY_KEY_C = 22, BRIVANT_KEY_KEY_D = 23, BRIVANT_KEY_KEY_E = 24,
  BRIVANT_KEY_KEY_F = 25, BRIVANT_KEY_KEY_G = 26, BRIVANT_KEY_KEY_H = 27, BRIVANT_KEY_KEY_I = 28,
  BRIVANT_KEY_KEY_J = 29, BRIVANT_KEY_KEY_K = 30, BRIVANT_KEY_KEY_L = 31, BRIVANT_KEY_KEY_M = 32,
  BRIVANT_KEY_KEY_N = 33, BRIVANT_KEY_KEY_O = 34, BRIVANT_KEY_KEY_P = 35, BRIVANT_KEY_KEY_Q = 36,
  BRIVANT_KEY_KEY_R = 37, BRIVANT_KEY_KEY_S = 38, BRIVANT_KEY_KEY_T = 39, BRIVANT_KEY_KEY_U = 40,
  BRIVANT_KEY_KEY_V = 41, BRIVANT_KEY_KEY_W = 42, BRIVANT_KEY_KEY_X = 43, BRIVANT_KEY_KEY_Y = 44,
  BRIVANT_KEY_KEY_Z = 45, BRIVANT_KEY_MINUS = 46, BRIVANT_KEY_PERIOD = 47, BRIVANT_KEY_QUOTE = 48,
  BRIVANT_KEY_SEMICOLON = 49, BRIVANT_KEY_SLASH = 50, BRIVANT_KEY_ALT_LEFT = 51,
  BRIVANT_KEY_ALT_RIGHT = 52, BRIVANT_KEY_BACKSPACE = 53, BRIVANT_KEY_CAPS_LOCK = 54,
  BRIVANT_KEY_CONTEXT_MENU = 55, BRIVANT_KEY_CONTROL_LEFT = 56, BRIVANT_KEY_CONTROL_RIGHT = 57,
  BRIVANT_KEY_ENTER = 58, BRIVANT_KEY_META_LEFT = 59, BRIVANT_KEY_META_RIGHT = 60,
  BRIVANT_KEY_SHIFT_LEFT = 61, BRIVANT_KEY_SHIFT_RIGHT = 62, BRIVANT_KEY_SPACE = 63,
  BRIVANT_KEY_TAB = 64, BRIVANT_KEY_CONVERT = 65, BRIVANT_KEY_KANA_MODE = 66,
  BRIVANT_KEY_NON_CONVERT = 67, BRIVANT_KEY_DELETE = 68, BRIVANT_KEY_END = 69,
  BRIVANT_KEY_HELP = 70, BRIVANT_KEY_HOME = 71, BRIVANT_KEY_INSERT = 72,
  BRIVANT_KEY_PAGE_DOWN = 73, BRIVANT_KEY_PAGE_UP = 74, BRIVANT_KEY_ARROW_DOWN = 75,
  BRIVANT_KEY_ARROW_LEFT = 76, BRIVANT_KEY_ARROW_RIGHT = 77, BRIVANT_KEY_ARROW_UP = 78,
  BRIVANT_KEY_NUM_LOCK = 79, BRIVANT_KEY_NUMPAD_0 = 80, BRIVANT_KEY_NUMPAD_1 = 81,
  BRIVANT_KEY_NUMPAD_2 = 82, BRIVANT_KEY_NUMPAD_3 = 83, BRIVANT_KEY_NUMPAD_4 = 84,
  BRIVANT_KEY_NUMPAD_5 = 85, BRIVANT_KEY_NUMPAD_6 = 86, BRIVANT_KEY_NUMPAD_7 = 87,
  BRIVANT_KEY_NUMPAD_8 = 88, BRIVANT_KEY_NUMPAD_9 = 89, BRIVANT_KEY_NUMPAD_ADD = 90,
  BRIVANT_KEY_NUMPAD_BACKSPACE = 91, BRIVANT_KEY_NUMPAD_CLEAR = 92,
  BRIVANT_KEY_NUMPAD_CLEAR_ENTRY = 93, BRIVANT_KEY_NUMPAD_COMMA = 94,
  BRIVANT_KEY_NUMPAD_DECIMAL = 95, BRIVANT_KEY_NUMPAD_DIVIDE = 96, BRIVANT_KEY_NUMPAD_ENTER = 97,
  BRIVANT_KEY_NUMPAD_EQUAL = 98, BRIVANT_KEY_NUMPAD_HASH = 99, BRIVANT_KEY_NUMPAD_MEMORY_ADD = 100,
  BRIVANT_KEY_NUMPAD_MEMORY_CLEAR = 101, BRIVANT_KEY_NUMPAD_MEMORY_RECALL = 102,
  BRIVANT_KEY_NUMPAD_MEMORY_STORE = 103, BRIVANT_KEY_NUMPAD_MULTIPLY = 104,
  BRIVANT_KEY_NUMPAD_PAREN_LEFT = 105, BRIVANT_KEY_NUMPAD_PAREN_RIGHT = 106,
  BRIVANT_KEY_NUMPAD_SUBTRACT = 107, BRIVANT_KEY_NUMPAD_SEPARATOR = 108,
  BRIVANT_KEY_NUMPAD_UP = 109, BRIVANT_KEY_NUMPAD_DOWN = 110, BRIVANT_KEY_NUMPAD_RIGHT = 111,
  BRIVANT_KEY_NUMPAD_LEFT = 112, BRIVANT_KEY_NUMPAD_BEGIN = 113, BRIVANT_KEY_NUMPAD_HOME = 114,
  BRIVANT_KEY_NUMPAD_END = 115, BRIVANT_KEY_NUMPAD_INSERT = 116, BRIVANT_KEY_NUMPAD_DELETE = 117,
  BRIVANT_KEY_NUMPAD_PAGE_UP = 118, BRIVANT_KEY_NUMPAD_PAGE_DOWN = 119, BRIVANT_KEY_ESCAPE = 120,
  BRIVANT_KEY_F1 = 121, BRIVANT_KEY_F2 = 122, BRIVANT_KEY_F3 = 123, BRIVANT_KEY_F4 = 124,
  BRIVANT_KEY_F5 = 125, BRIVANT_KEY_F6 = 126, BRIVANT_KEY_F7 = 127, BRIVANT_KEY_F8 = 128,
  BRIVANT_KEY_F9 = 129, BRIVANT_KEY_F10 = 130, BRIVANT_KEY_F11 = 131, BRIVANT_KEY_F12 = 132,
  BRIVANT_KEY_F13 = 133, BRIVANT_KEY_F14 = 134, BRIVANT_KEY_F15 = 135, BRIVANT_KEY_F16 = 136,
  BRIVANT_KEY_F17 = 137, BRIVANT_KEY_F18 = 138, BRIVANT_KEY_F19 = 139, BRIVANT_KEY_F20 = 140,
  BRIVANT_KEY_F21 = 141, BRIVANT_KEY_F22 = 142, BRIVANT_KEY_F23 = 143, BRIVANT_KEY_F24 = 144,
  BRIVANT_KEY_F25 = 145, BRIVANT_KEY_FN = 146, BRIVANT_KEY_FN_LOCK = 147,
  BRIVANT_KEY_PRINT_SCREEN = 148, BRIVANT_KEY_SCROLL_LOCK = 149, BRIVANT_KEY_PAUSE = 150,
  BRIVANT_KEY_BROWSER_BACK = 151, BRIVANT_KEY_BROWSER_FAVORITES = 152,
  BRIVANT_KEY_BROWSER_FORWARD = 153, BRIVANT_KEY_BROWSER_HOME = 154,
  BRIVANT_KEY_BROWSER_REFRESH = 155, BRIVANT_KEY_BROWSER_SEARCH = 156,
  BRIVANT_KEY_BROWSER_STOP = 157, BRIVANT_KEY_EJECT = 158, BRIVANT_KEY_LAUNCH_APP_1 = 159,
  BRIVANT_KEY_LAUNCH_APP_2 = 160, BRIVANT_KEY_LAUNCH_MAIL = 161,
  BRIVANT_KEY_MEDIA_PLAY_PAUSE = 162, BRIVANT_KEY_MEDIA_SELECT = 163, BRIVANT_KEY_MEDIA_STOP = 164,
  BRIVANT_KEY_MEDIA_TRACK_NEXT = 165, BRIVANT_KEY_MEDIA_TRACK_PREVIOUS = 166,
  BRIVANT_KEY_POWER = 167, BRIVANT_KEY_SLEEP = 168, BRIVANT_KEY_AUDIO_VOLUME_DOWN = 169,
  BRIVANT_KEY_AUDIO_VOLUME_MUTE = 170, BRIVANT_KEY_AUDIO_VOLUME_UP = 171,
  BRIVANT_KEY_WAKE_UP = 172, BRIVANT_KEY_COPY = 173, BRIVANT_KEY_CUT = 174,
  BRIVANT_KEY_PASTE = 175,
} BrivantKey;

/* A new event (press of BRIVANT_KEY_UNIDENTIFIED, no text, no modifiers) in *out. Results: 0;
 * -2 for a NULL out; -1 when memory runs out (then *out is NULL). */
BRIVANT_API BrivantResultCode brivant_key_event_new(const BrivantCAllocator *allocator,
                                                    BrivantKeyEvent **out);
/* Releases an event; NULL does nothing. */
BRIVANT_API void brivant_key_event_free(BrivantKeyEvent *event);
/* BrivantKeyAction; a value above 2 is refused with a warning and the action stays. */
BRIVANT_API void brivant_key_event_set_action(BrivantKeyEvent *event, uint32_t action);
/* BrivantKey; a value above 175 is refused with a warning and the key stays. */
BRIVANT_API void brivant_key_event_set_key(BrivantKeyEvent *event, uint32_t key);
BRIVANT_API void brivant_key_event_set_mods(BrivantKeyEvent *event, BrivantInputMods mods);
/* The modifiers the input method used up to produce the text. */
BRIVANT_API void brivant_key_event_set_consumed_mods(BrivantKeyEvent *event,
                                                     BrivantInputMods mods);
/* The codepoint the key gives without shift (0: none); the low 21 bits are kept. */
BRIVANT_API void brivant_key_event_set_unshifted_codepoint(BrivantKeyEvent *event,
                                                           uint32_t codepoint);
/* The UTF-8 text the key produced. Borrowed, not copied: it must stay valid until the next
 * encode of this event. NULL means no text. */
BRIVANT_API void brivant_key_event_set_utf8(BrivantKeyEvent *event, const uint8_t *text,
                                            size_t len);
/* True while an input-method composition is in progress. */
BRIVANT_API void brivant_key_event_set_composing(BrivantKeyEvent *event, bool composing);

/* A new encoder with every mode off in *out. Results: 0; -2 for a NULL out; -1 out of memory. */
BRIVANT_API BrivantResultCode brivant_key_encoder_new(const BrivantCAllocator *allocator,
                                                      BrivantKeyEncoder **out);
/* Releases an encoder; NULL does nothing. */
BRIVANT_API void brivant_key_encoder_free(BrivantKeyEncoder *encoder);
/* Copies the terminal's keyboard modes: DEC modes 1, 66, 67, 1035 and 1036, modifyOtherKeys,
 * and the active screen's kitty keyboard flags. Does nothing when either pointer is NULL. */
BRIVANT_API void brivant_key_encoder_setopt_from_terminal(BrivantKeyEncoder *encoder,
                                                          BrivantTerminal *terminal);
/* Writes the event's bytes into buf (NULL: capacity 0) and their count into *out_len (0 when
 * the event produces nothing). Results: 0; -3 when cap is too small, with the length needed in
 * *out_len (buf's contents are then unspecified). */
BRIVANT_API BrivantResultCode brivant_key_encoder_encode(BrivantKeyEncoder *encoder,
                                                         const BrivantKeyEvent *event,
                                                         uint8_t *buf, size_t cap,
                                                         size_t *out_len);

/* ---- Mouse input --------------------------------------------------------------------------
 * A mouse event is a press, release or motion at a surface position in pixels (padding
 * included); a mouse encoder holds the program's tracking mode and report format, the surface
 * size and the last reported cell, and turns events into mouse reports, or into nothing when
 * the program did not ask for that event. Per pointer event: setopt_from_terminal, option 2
 * with the current size, option 3, the event's fields, then encode into 128 bytes.
 */

typedef struct BrivantMouseEvent BrivantMouseEvent;
typedef struct BrivantMouseEncoder BrivantMouseEncoder;

typedef enum BrivantMouseAction {
  BRIVANT_MOUSE_ACTION_PRESS = 0,
  BRIVANT_MOUSE_ACTION_RELEASE = 1,
  BRIVANT_MOUSE_ACTION_MOTION = 2,
} BrivantMouseAction;

/* Buttons 0, 10 and 11 have no report code: events with them are reported only as releases
 * in the X10, UTF-8 and urxvt formats, which do not name the button. */
typedef enum BrivantMouseButton {
  BRIVANT_MOUSE_BUTTON_UNKNOWN = 0,
  BRIVANT_MOUSE_BUTTON_LEFT = 1,
  BRIVANT_MOUSE_BUTTON_RIGHT = 2,
  BRIVANT_MOUSE_BUTTON_MIDDLE = 3,
  BRIVANT_MOUSE_BUTTON_WHEEL_UP = 4,
  BRIVANT_MOUSE_BUTTON_WHEEL_DOWN = 5,
  BRIVANT_MOUSE_BUTTON_WHEEL_LEFT = 6,
  BRIVANT_MOUSE_BUTTON_WHEEL_RIGHT = 7,
  BRIVANT_MOUSE_BUTTON_EIGHT = 8,
  BRIVANT_MOUSE_BUTTON_NINE = 9,
  BRIVANT_MOUSE_BUTTON_TEN = 10,
  BRIVANT_MOUSE_BUTTON_ELEVEN = 11,
} BrivantMouseButton;

typedef enum BrivantMouseTrackingMode {
  BRIVANT_MOUSE_TRACKING_OFF = 0,
  BRIVANT_MOUSE_TRACKING_X10 = 1,    /* DEC 9: presses of buttons 1 to 3 */
  BRIVANT_MOUSE_TRACKING_NORMAL = 2, /* DEC 1000: presses and releases */
  BRIVANT_MOUSE_TRACKING_BUTTON = 3, /* DEC 1002: also motion with a button held */
  BRIVANT_MOUSE_TRACKING_ANY = 4,    /* DEC 1003: every event */
} BrivantMouseTrackingMode;

typedef enum BrivantMouseFormat {
  BRIVANT_MOUSE_FORMAT_X10 = 0,
  BRIVANT_MOUSE_FORMAT_UTF8 = 1,       /* DEC 1005 */
  BRIVANT_MOUSE_FORMAT_SGR = 2,        /* DEC 1006 */
  BRIVANT_MOUSE_FORMAT_URXVT = 3,      /* DEC 1015 */
  BRIVANT_MOUSE_FORMAT_SGR_PIXELS = 4, /* DEC 1016 */
} BrivantMouseFormat;

/* A position on the surface in pixels, from its top-left corner (padding included). */
typedef struct BrivantMousePosition {
  float x;
  float y;
} BrivantMousePosition;

/* The surface (40 bytes; set size to sizeof(BrivantMouseEncoderSize)). */
typedef struct BrivantMouseEncoderSize {
  uint64_t size;
  uint32_t screen_width;  /* the whole surface, padding included */
  uint32_t screen_height;
  uint32_t cell_width;    /* non-zero */
  uint32_t cell_height;   /* non-zero */
  uint32_t padding_top;
  uint32_t padding_bottom;
  uint32_t padding_right;
  uint32_t padding_left;
} BrivantMouseEncoderSize;

typedef enum BrivantMouseEncoderOption {
  BRIVANT_MOUSE_ENCODER_OPT_TRACKING = 0,           /* uint32_t BrivantMouseTrackingMode */
  BRIVANT_MOUSE_ENCODER_OPT_FORMAT = 1,             /* uint32_t BrivantMouseFormat */
  BRIVANT_MOUSE_ENCODER_OPT_SIZE = 2,               /* BrivantMouseEncoderSize */
  BRIVANT_MOUSE_ENCODER_OPT_ANY_BUTTON_PRESSED = 3, /* bool: a button is held */
  BRIVANT_MOUSE_ENCODER_OPT_TRACK_LAST_CELL = 4,    /* bool: drop motion inside one cell */
} BrivantMouseEncoderOption;

/* A new event (press, no button, at (0, 0)) in *out. Results: 0; -2 for a NULL out; -1 out of
 * memory. */
BRIVANT_API BrivantResultCode brivant_mouse_event_new(const BrivantCAllocator *allocator,
                                                      BrivantMouseEvent **out);
/* Releases an event; NULL does nothing. */
BRIVANT_API void brivant_mouse_event_free(BrivantMouseEvent *event);
/* BrivantMouseAction; a value above 2 is refused with a warning. */
BRIVANT_API void brivant_mouse_event_set_action(BrivantMouseEvent *event, uint32_t action);
/* BrivantMouseButton; a value above 11 is refused with a warning. */
BRIVANT_API void brivant_mouse_event_set_button(BrivantMouseEvent *event, uint32_t button);
/* The event carries no button (motion with nothing held). */
BRIVANT_API void brivant_mouse_event_clear_button(BrivantMouseEvent *event);
BRIVANT_API void brivant_mouse_event_set_position(BrivantMouseEvent *event,
                                                  BrivantMousePosition position);
BRIVANT_API void brivant_mouse_event_set_mods(BrivantMouseEvent *event, BrivantInputMods mods);

/* A new encoder (tracking off, X10 format, a 1 by 1 surface of 1 by 1 cells) in *out. Results:
 * 0; -2 for a NULL out; -1 out of memory. */
BRIVANT_API BrivantResultCode brivant_mouse_encoder_new(const BrivantCAllocator *allocator,
                                                        BrivantMouseEncoder **out);
/* Releases an encoder; NULL does nothing. */
BRIVANT_API void brivant_mouse_encoder_free(BrivantMouseEncoder *encoder);
/* Sets an option (BrivantMouseEncoderOption; value shapes listed there). A NULL value is
 * ignored; an unknown option or a value out of range is refused with a warning and changes
 * nothing. A new tracking mode, format or size, and turning track-last-cell off, forget the
 * last cell. */
BRIVANT_API void brivant_mouse_encoder_setopt(BrivantMouseEncoder *encoder, uint32_t option,
                                              const void *value);
/* Copies the terminal's mouse tracking mode and report format and forgets the last cell. Does
 * nothing when either pointer is NULL. */
BRIVANT_API void brivant_mouse_encoder_setopt_from_terminal(BrivantMouseEncoder *encoder,
                                                            BrivantTerminal *terminal);
/* Writes the event's report into buf (NULL: capacity 0) and its length into *out_len (0 when
 * the event is not reported). Results: 0; -2 for a NULL encoder or event; -3 when cap is too
 * small, with the length needed in *out_len and the encoder as before the call. */
BRIVANT_API BrivantResultCode brivant_mouse_encoder_encode(BrivantMouseEncoder *encoder,
                                                           const BrivantMouseEvent *event,
                                                           uint8_t *buf, size_t cap,
                                                           size_t *out_len);

/* ---- Selection gestures -------------------------------------------------------------------
 * A gesture turns pointer events into the selection the user means: a click clears, a double
 * click selects a word, a triple click a line, a drag extends cell by cell (or by the unit of
 * the click that started it), and dragging past the top or bottom edge asks the embedder for
 * autoscroll steps. The gesture keeps its anchor cell tracked in the terminal it is used with:
 * reset and free it with that terminal.
 */

typedef struct BrivantSelectionGesture BrivantSelectionGesture;
typedef struct BrivantSelectionGestureEvent BrivantSelectionGestureEvent;

typedef enum BrivantSelectionGestureEventType {
  BRIVANT_SELECTION_GESTURE_PRESS = 0,
  BRIVANT_SELECTION_GESTURE_RELEASE = 1,
  BRIVANT_SELECTION_GESTURE_DRAG = 2,
  BRIVANT_SELECTION_GESTURE_AUTOSCROLL = 3,  /* one autoscroll step */
  BRIVANT_SELECTION_GESTURE_SELECT_WORD = 4, /* the word at the anchor; ends the gesture */
} BrivantSelectionGestureEventType;

/* What a click count selects. */
typedef enum BrivantSelectionGestureMode {
  BRIVANT_SELECTION_GESTURE_MODE_CELL = 0,
  BRIVANT_SELECTION_GESTURE_MODE_WORD = 1,
  BRIVANT_SELECTION_GESTURE_MODE_LINE = 2,
  BRIVANT_SELECTION_GESTURE_MODE_OUTPUT = 3, /* one command's output, between prompts */
} BrivantSelectionGestureMode;

typedef struct BrivantSelectionGesturePosition {
  double x;
  double y;
} BrivantSelectionGesturePosition;

/* Codepoints that end a word; count 0 makes every character part of a word. */
typedef struct BrivantSelectionGestureWordBoundaries {
  const uint32_t *codepoints;
  uint64_t count;
} BrivantSelectionGestureWordBoundaries;

/* The modes of one, two and three clicks (BrivantSelectionGestureMode each). */
typedef struct BrivantSelectionGestureClickModes {
  uint32_t modes[3];
} BrivantSelectionGestureClickModes;

typedef struct BrivantSelectionGestureGeometry {
  uint32_t columns;       /* non-zero */
  uint32_t cell_width;    /* pixels, non-zero */
  uint32_t offset_x;      /* pixels left of column 0 */
  uint32_t screen_height; /* pixels, non-zero */
} BrivantSelectionGestureGeometry;

/* Options of brivant_selection_gesture_event_set: the value shape, then the event types that
 * take it. A NULL value resets the option. */
typedef enum BrivantSelectionGestureEventOption {
  BRIVANT_SELECTION_GESTURE_OPT_CELL = 0,            /* BrivantGridRef; press, release, drag */
  BRIVANT_SELECTION_GESTURE_OPT_POSITION = 1,        /* Position; press, drag, autoscroll */
  BRIVANT_SELECTION_GESTURE_OPT_CLICK_DISTANCE = 2,  /* double pixels; press */
  BRIVANT_SELECTION_GESTURE_OPT_TIME = 3,            /* uint64_t, any monotonic unit; press */
  BRIVANT_SELECTION_GESTURE_OPT_REPEAT_INTERVAL = 4, /* uint64_t, the same unit; press */
  BRIVANT_SELECTION_GESTURE_OPT_WORD_BOUNDARIES = 5, /* WordBoundaries (copied); not release */
  BRIVANT_SELECTION_GESTURE_OPT_CLICK_MODES = 6,     /* ClickModes; press */
  BRIVANT_SELECTION_GESTURE_OPT_RECTANGLE = 7,       /* bool; drag, autoscroll */
  BRIVANT_SELECTION_GESTURE_OPT_GEOMETRY = 8,        /* Geometry; drag, autoscroll */
  BRIVANT_SELECTION_GESTURE_OPT_VIEWPORT_CELL = 9,   /* uint64_t: column in bits 0-15, row in
                                                        bits 32-63; autoscroll */
} BrivantSelectionGestureEventOption;

/* A new idle gesture in *out. Results: 0; -2 for a NULL out; -1 out of memory (*out NULL). */
BRIVANT_API BrivantResultCode brivant_selection_gesture_new(const BrivantCAllocator *allocator,
                                                            BrivantSelectionGesture **out);
/* Untracks the anchor in `terminal` (when its screen still exists) and releases the gesture.
 * NULL gesture does nothing. */
BRIVANT_API void brivant_selection_gesture_free(BrivantSelectionGesture *gesture,
                                                BrivantTerminal *terminal);
/* Ends the current gesture: click count, mode, autoscroll and the previous press forgotten,
 * the anchor untracked. Does nothing when either pointer is NULL. */
BRIVANT_API void brivant_selection_gesture_reset(BrivantSelectionGesture *gesture,
                                                 BrivantTerminal *terminal);
/* A new event of one type (BrivantSelectionGestureEventType) in *out. Results: 0; -2 for a
 * NULL out or a type above 4; -1 out of memory. */
BRIVANT_API BrivantResultCode brivant_selection_gesture_event_new(
    const BrivantCAllocator *allocator, BrivantSelectionGestureEvent **out, uint32_t type);
/* Sets an option (BrivantSelectionGestureEventOption). Results: 0; -2 for a NULL event, an
 * unknown option (with a warning), an option the event's type does not take, or a value out of
 * range; -1 when the word boundaries cannot be copied (the default list is then in place). */
BRIVANT_API BrivantResultCode brivant_selection_gesture_event_set(
    BrivantSelectionGestureEvent *event, uint32_t option, const void *value);
/* Releases an event and its copy of the word boundaries; NULL does nothing. */
BRIVANT_API void brivant_selection_gesture_event_free(BrivantSelectionGestureEvent *event);
/* Applies the event to the gesture. When there is a selection to show, writes it to *out
 * (when out is not NULL) and returns 0; -4 when there is none (after a press: clear the
 * terminal's selection). Other results: -2 for a NULL gesture, terminal or event, or an event
 * without the cell (press, drag), geometry (drag, autoscroll) or viewport cell (autoscroll) it
 * needs; -1 when the anchor cannot be tracked (the gesture is then unchanged). */
BRIVANT_API BrivantResultCode brivant_selection_gesture_event(
    BrivantSelectionGesture *gesture, BrivantTerminal *terminal,
    BrivantSelectionGestureEvent *event, BrivantSelectionRange *out);
/* ---- Render state -----------------------------------------------------------------------
 * A render state is the embedder's own copy of what one terminal's viewport shows. Once per
 * frame: brivant_render_state_update, then read it through brivant_render_state_get, the row
 * iterator and the row-cells cursor, then brivant_render_state_clean. An update copies only the
 * rows that changed since the last one. Every pointer a render getter hands out points into the
 * state and is valid until its next update or free. Colours cross as three bytes r, g, b.
 */

typedef struct BrivantRenderState BrivantRenderState;
/* Walks the rows of a render state (set up by BRIVANT_RENDER_STATE_DATA_ROW_ITERATOR). */
typedef struct BrivantRenderRowIterator BrivantRenderRowIterator;
/* Walks the cells of one row (set up by BRIVANT_RENDER_ROW_DATA_CELLS). */
typedef struct BrivantRenderRowCells BrivantRenderRowCells;

/* How much changed since the last brivant_render_state_clean. */
typedef enum BrivantRenderDirty {
  BRIVANT_RENDER_DIRTY_CLEAN = 0,
  BRIVANT_RENDER_DIRTY_PARTIAL = 1, /* some rows: read each row's dirty flag */
  BRIVANT_RENDER_DIRTY_FULL = 2,    /* everything */
} BrivantRenderDirty;

/* Kinds of brivant_render_state_get, with the value written through `out`. */
typedef enum BrivantRenderStateData {
  BRIVANT_RENDER_STATE_DATA_INVALID = 0,
  BRIVANT_RENDER_STATE_DATA_COLS = 1,                /* uint16_t */
  BRIVANT_RENDER_STATE_DATA_ROWS = 2,                /* uint16_t */
  BRIVANT_RENDER_STATE_DATA_DIRTY = 3,               /* uint32_t, BrivantRenderDirty */
  BRIVANT_RENDER_STATE_DATA_ROW_ITERATOR = 4,        /* BrivantRenderRowIterator * to set up */
  BRIVANT_RENDER_STATE_DATA_BACKGROUND = 5,          /* BrivantRgb (reverse video applied) */
  BRIVANT_RENDER_STATE_DATA_FOREGROUND = 6,          /* BrivantRgb (reverse video applied) */
  BRIVANT_RENDER_STATE_DATA_CURSOR_COLOR = 7,        /* BrivantRgb; -2 when unset */
  BRIVANT_RENDER_STATE_DATA_CURSOR_COLOR_SET = 8,    /* bool */
  BRIVANT_RENDER_STATE_DATA_PALETTE = 9,             /* BrivantRgbPalette */
  BRIVANT_RENDER_STATE_DATA_CURSOR_VISUAL_STYLE = 10, /* uint32_t: 0 bar, 1 block, 2 underline, 3 */
  BRIVANT_RENDER_STATE_DATA_CURSOR_VISIBLE = 11,     /* bool */
  BRIVANT_RENDER_STATE_DATA_CURSOR_BLINKING = 12,    /* bool */
  BRIVANT_RENDER_STATE_DATA_TERMINAL_FLAG = 13,      /* bool */
  BRIVANT_RENDER_STATE_DATA_CURSOR_IN_VIEWPORT = 14, /* bool */
  BRIVANT_RENDER_STATE_DATA_CURSOR_VIEWPORT_X = 15,  /* uint16_t; -2 outside the viewport */
  BRIVANT_RENDER_STATE_DATA_CURSOR_VIEWPORT_Y = 16,  /* uint16_t; -2 outside the viewport */
  BRIVANT_RENDER_STATE_DATA_CURSOR_WIDE_TAIL = 17,   /* bool; -2 outside the viewport */
  BRIVANT_RENDER_STATE_DATA_CURSOR = 18,             /* BrivantRenderCursor, size >= 8 */
  BRIVANT_RENDER_STATE_DATA_COLORS = 19,             /* BrivantRenderColors, size >= 8 */
  BRIVANT_RENDER_STATE_DATA_EXTRA_ROWS = 20,         /* uint32_t: above (low 16), below (high 16) */
  BRIVANT_RENDER_STATE_DATA_EXTRA_ROWS_REQUEST = 21, /* uint32_t: as kind 20, the request */
  BRIVANT_RENDER_STATE_DATA_KITTY_PLACEMENTS = 22,   /* BrivantRenderKittyIterator ** to fill */
  BRIVANT_RENDER_STATE_DATA_KITTY_GENERATION = 23,   /* uint64_t: changes when placements do */
} BrivantRenderStateData;

/* The cursor (24 bytes; the caller sets `size`, fields it does not cover whole are left
 * alone). The viewport fields are written only when has_viewport_position is true. */
typedef struct BrivantRenderCursor {
  uint64_t size;
  bool has_viewport_position;
  uint16_t viewport_x;
  uint16_t viewport_y;
  bool on_wide_tail; /* the cursor is on the second half of a wide character */
  bool visible;
  bool blinking;
  bool terminal_flag;
  uint32_t visual_style; /* 0 bar, 1 block, 2 underline, 3 */
} BrivantRenderCursor;

/* The colours (792 bytes; the caller sets `size`, fields are written as far as it covers
 * them; the palette gets as many whole entries as fit). cursor is written only when set. */
typedef struct BrivantRenderColors {
  uint64_t size;
  BrivantRgb background;
  BrivantRgb foreground;
  BrivantRgb cursor;
  bool cursor_set;
  BrivantRgb palette[256];
} BrivantRenderColors;

/* Kinds of brivant_render_state_row_get for the iterator's current row. */
typedef enum BrivantRenderRowData {
  BRIVANT_RENDER_ROW_DATA_INVALID = 0,
  BRIVANT_RENDER_ROW_DATA_DIRTY = 1,        /* bool */
  BRIVANT_RENDER_ROW_DATA_RAW = 2,          /* uint64_t: the page row word (flag bits 32-40) */
  BRIVANT_RENDER_ROW_DATA_CELLS = 3,        /* BrivantRenderRowCells * to set up */
  BRIVANT_RENDER_ROW_DATA_SELECTION = 4,    /* BrivantRenderRowSelection; -4 without one */
  BRIVANT_RENDER_ROW_DATA_RAW_CELLS = 5,    /* BrivantRenderRawCells */
  BRIVANT_RENDER_ROW_DATA_VIEWPORT_ROW = 6, /* int32_t */
  BRIVANT_RENDER_ROW_DATA_ORIGIN = 7,       /* BrivantRenderRowOrigin */
} BrivantRenderRowData;

/* The selected columns of a row, inclusive (the caller sets size, at least 16). */
typedef struct BrivantRenderRowSelection {
  uint64_t size;
  uint16_t start;
  uint16_t end;
} BrivantRenderRowSelection;

/* A row's cells as raw 64-bit words (decode them with brivant_cell_get). */
typedef struct BrivantRenderRawCells {
  const uint64_t *cells;
  uint64_t count;
} BrivantRenderRawCells;

/* Where a row was copied from: the page's stamp and its page row index plus one. */
typedef struct BrivantRenderRowOrigin {
  uint64_t stamp;
  uint64_t page_row;
} BrivantRenderRowOrigin;

/* Kinds of brivant_render_state_row_cells_get for the cursor's current cell. */
typedef enum BrivantRenderCellData {
  BRIVANT_RENDER_CELL_DATA_INVALID = 0,
  BRIVANT_RENDER_CELL_DATA_RAW = 1,             /* uint64_t */
  BRIVANT_RENDER_CELL_DATA_STYLE = 2,           /* BrivantStyle (72 bytes) */
  BRIVANT_RENDER_CELL_DATA_CODEPOINT_COUNT = 3, /* uint32_t */
  BRIVANT_RENDER_CELL_DATA_CODEPOINTS = 4,      /* uint32_t[count] */
  BRIVANT_RENDER_CELL_DATA_BACKGROUND = 5,      /* BrivantRgb; -2 without one */
  BRIVANT_RENDER_CELL_DATA_FOREGROUND = 6,      /* BrivantRgb; -2 without one */
  BRIVANT_RENDER_CELL_DATA_SELECTED = 7,        /* bool */
  BRIVANT_RENDER_CELL_DATA_HAS_STYLE = 8,       /* bool */
  BRIVANT_RENDER_CELL_DATA_UTF8 = 9,            /* BrivantRenderUtf8 */
} BrivantRenderCellData;

/* A caller's buffer for a cell's text as UTF-8; `len` receives the bytes written, or needed
 * when the result is -3. */
typedef struct BrivantRenderUtf8 {
  uint8_t *buf;
  uint64_t capacity;
  uint64_t len;
} BrivantRenderUtf8;

/* Kinds of brivant_cell_get over a raw cell. */
typedef enum BrivantCellData {
  BRIVANT_CELL_DATA_CODEPOINT = 1,        /* uint32_t; 0 for a background-only cell */
  BRIVANT_CELL_DATA_CONTENT_TAG = 2,      /* uint32_t: 0 text, 1 text with grapheme, 2 palette
                                             background, 3 RGB background */
  BRIVANT_CELL_DATA_WIDE = 3,             /* uint32_t: 0 narrow, 1 wide, 2 spacer tail, 3 head */
  BRIVANT_CELL_DATA_HAS_TEXT = 4,         /* bool */
  BRIVANT_CELL_DATA_HAS_STYLE = 5,        /* bool */
  BRIVANT_CELL_DATA_STYLE_ID = 6,         /* uint16_t */
  BRIVANT_CELL_DATA_HAS_HYPERLINK = 7,    /* bool */
  BRIVANT_CELL_DATA_PROTECTED = 8,        /* bool */
  BRIVANT_CELL_DATA_SEMANTIC_CONTENT = 9, /* uint32_t: 0 output, 1 input, 2 prompt */
  BRIVANT_CELL_DATA_PALETTE_INDEX = 10,   /* uint8_t: the low content byte, whatever the tag */
  BRIVANT_CELL_DATA_RGB = 11,             /* BrivantRgb: the content bytes, whatever the tag */
} BrivantCellData;

/* One visible kitty image placement (80 bytes), in viewport cells. */
typedef struct BrivantRenderPlacement {
  uint64_t image_generation; /* changes whenever the image's pixels change */
  uint32_t anchor_kind;      /* 2 anchored to a cell, 1 relative to a parent placement */
  uint32_t placement_id;     /* 0: none */
  uint32_t image_id;
  uint32_t layer; /* 0 below backgrounds (z < -1073741824), 1 below text (z < 0), 2 above */
  int32_t z;
  int32_t viewport_column; /* may be negative: starts left of or above the viewport */
  int32_t viewport_row;
  uint32_t grid_columns;
  uint32_t grid_rows;
  uint32_t offset_x; /* pixels inside the first cell */
  uint32_t offset_y;
  uint32_t pixel_width; /* the displayed size */
  uint32_t pixel_height;
  uint32_t source_x; /* the image rectangle to draw */
  uint32_t source_y;
  uint32_t source_width;
  uint32_t source_height;
} BrivantRenderPlacement;

/* One run of Unicode placeholder cells in a row (80 bytes): the slice of a virtual
 * placement it shows. The destination and source fields are valid in state 2. */
typedef struct BrivantRenderPlaceholder {
  uint32_t image_id;
  uint32_t placement_id; /* 0: none */
  uint32_t placement_row;
  uint32_t placement_column;
  uint16_t start_column;
  uint16_t width; /* cells */
  uint8_t state;  /* 0 new, 1 looked at, 2 resolved */
  bool found;     /* a virtual placement was found */
  uint32_t found_image_id;
  uint64_t found_placement; /* its placement id word: an id p given by the program is p*2+1 */
  uint64_t image_generation;
  uint32_t dest_x; /* pixels inside the run's first cell */
  uint32_t dest_y;
  uint32_t dest_width;
  uint32_t dest_height;
  uint32_t source_x;
  uint32_t source_y;
  uint32_t source_width;
  uint32_t source_height;
} BrivantRenderPlaceholder;

/* The placeholder runs of one render row. */
typedef struct BrivantRenderPlaceholderRow {
  const BrivantRenderPlaceholder *items;
  uint64_t count;
} BrivantRenderPlaceholderRow;

/* Filled by BRIVANT_RENDER_STATE_DATA_KITTY_PLACEMENTS (160 bytes); `user` is the caller's and
 * left untouched, `iteration` is zeroed for the caller's own walk. Row index i is viewport
 * row i + viewport_row_offset. */
typedef struct BrivantRenderKittyIterator {
  uint64_t user[2];
  const BrivantRenderPlaceholderRow *rows;
  uint64_t row_count;
  int64_t viewport_row_offset;
  const BrivantRenderPlacement *placements;
  uint64_t placement_count;
  uint64_t iteration[13];
} BrivantRenderKittyIterator;

/*
 * Creates an empty render state with `allocator` (NULL: the C heap); every later allocation of
 * the state uses it. Results: 0; -2 for a NULL out; -1 when memory runs out (*out is NULL).
 */
BRIVANT_API BrivantResultCode brivant_render_state_new(const BrivantCAllocator *allocator,
                                                       BrivantRenderState **out);

/* Releases a render state and everything it holds. NULL does nothing. */
BRIVANT_API void brivant_render_state_free(BrivantRenderState *state);

/*
 * Brings the state up to date with the terminal's viewport, copying only what changed (all of
 * it after a resize, a screen switch, a colour change, a viewport move, a new terminal or a
 * failed update) and clearing the terminal's change marks. Results: 0; -2 for a NULL state or
 * terminal; -1 when memory runs out (the state is then partly updated and the next update
 * copies everything).
 */
BRIVANT_API BrivantResultCode brivant_render_state_update(BrivantRenderState *state,
                                                          BrivantTerminal *terminal);

/*
 * Reads what the last update stored (BrivantRenderStateData). `out` must be aligned for the
 * value. Results: 0; -2 for a NULL state or out, an unknown kind or a value not present.
 */
BRIVANT_API BrivantResultCode brivant_render_state_get(BrivantRenderState *state, uint32_t kind,
                                                       void *out);

/* Marks everything drawn: the dirty level and every row's dirty flag go to 0. -2 for NULL. */
BRIVANT_API BrivantResultCode brivant_render_state_clean(BrivantRenderState *state);

/* Row iterators and row-cell cursors: views into a render state, set up by a getter and valid
 * until its next update. _next advances and returns true while there is a next element (a
 * fresh cursor needs one call before its first element). Results of _new: 0; -1 out of memory
 * (*out is NULL). */
BRIVANT_API BrivantResultCode brivant_render_state_row_iterator_new(
    const BrivantCAllocator *allocator, BrivantRenderRowIterator **out);
BRIVANT_API void brivant_render_state_row_iterator_free(BrivantRenderRowIterator *iterator);
BRIVANT_API bool brivant_render_state_row_iterator_next(BrivantRenderRowIterator *iterator);
BRIVANT_API BrivantResultCode brivant_render_state_row_cells_new(
    const BrivantCAllocator *allocator, BrivantRenderRowCells **out);
BRIVANT_API void brivant_render_state_row_cells_free(BrivantRenderRowCells *cells);
BRIVANT_API bool brivant_render_state_row_cells_next(BrivantRenderRowCells *cells);

/* Reads the iterator's current row (BrivantRenderRowData). Results: 0; -2 for a NULL iterator,
 * no current row or an unknown kind; -4 for a selection on a row without one. */
BRIVANT_API BrivantResultCode brivant_render_state_row_get(BrivantRenderRowIterator *iterator,
                                                           uint32_t kind, void *out);

/* Reads the cursor's current cell (BrivantRenderCellData); colours are resolved with the
 * render state's palette. Results: 0; -2 for a NULL cursor or out, no current cell, an unknown
 * kind, a colour the cell does not have or text UTF-8 cannot encode; -3 when the UTF-8 buffer
 * is too small (len holds the size needed). */
BRIVANT_API BrivantResultCode brivant_render_state_row_cells_get(BrivantRenderRowCells *cells,
                                                                 uint32_t kind, void *out);

/* Decodes a raw cell passed by value (BrivantCellData). Results: 0; -2 for an unknown kind. */
BRIVANT_API BrivantResultCode brivant_cell_get(uint64_t cell, uint32_t kind, void *out);

/* ---- Kitty image media (options 16 to 18, queries 27 to 29) -------------------------------
 * Programs in the terminal may send kitty images directly in the escape sequence; the other
 * media name something on this machine and stay refused ("EINVAL: unsupported medium") until
 * the embedder allows them. Each option applies to every existing screen and is kept through
 * resize and full reset; an alternate screen made later takes the primary screen's values. A
 * new terminal has both media off and no temporary directory.
 *  - BRIVANT_TERMINAL_OPT_KITTY_FILE_MEDIUM (bool): regular files (t=f). Files under /proc/,
 *    /sys/ and /dev/ (except /dev/shm/) and anything but a regular file are refused.
 *  - BRIVANT_TERMINAL_OPT_KITTY_TEMP_DIR (BrivantString, at most 1024 bytes, copied; NULL
 *    clears it; longer gives -1): allows temporary files (t=t), which must lie in /tmp,
 *    /dev/shm or this directory, carry "tty-graphics-protocol" in their name, and are deleted
 *    once read.
 *  - BRIVANT_TERMINAL_OPT_KITTY_SHM_MEDIUM (bool): POSIX shared memory (t=s); an object is
 *    unlinked once opened.
 * The queries read the active screen's values; the directory is borrowed until it is set again.
 */
/* ---- Snapshots ---------------------------------------------------------------------------- */

/*
 * Writes the whole terminal (screens, scrollback, modes, colours, the unfinished tail of its
 * byte stream) as one self-checking snapshot into buf[0 .. size). Results: 0 with the length in
 * *out_len; -3 with *out_len = the size needed when size is too small (call with buf NULL and
 * size 0 to learn it); -2 for a NULL terminal or out_len, buf NULL with size > 0, or a terminal
 * in the middle of a sequence while continuation tracking is off or overflowed; -1 out of
 * memory; -6 when a count or length of the format would overflow. A failed call may leave a
 * partial snapshot in buf; *out_len is then 0. The terminal is not changed.
 */
BRIVANT_API BrivantResultCode brivant_snapshot_encode_buf(BrivantTerminal* terminal, uint8_t* buf,
                                                          size_t size, size_t* out_len);

/* Restores a terminal from a snapshot held in one buffer. */
typedef struct BrivantSnapshotDecoder BrivantSnapshotDecoder;

/* Options of brivant_snapshot_decoder_set. */
typedef enum BrivantSnapshotDecoderOption {
  /* uint64_t: longest stream continuation accepted (default 0x4100000); also the restored
   * terminal's continuation limit when option 1 is set. */
  BRIVANT_SNAPSHOT_DECODER_CONTINUATION_LIMIT = 0,
  /* bool: the restored terminal keeps tracking its stream continuation (default false). */
  BRIVANT_SNAPSHOT_DECODER_KEEP_CONTINUATION = 1,
  /* bool: restored history pages are kept LZ4-compressed until first touched (default false). */
  BRIVANT_SNAPSHOT_DECODER_COMPRESS_HISTORY = 2,
  /* uint64_t: kitty image byte limit of every restored screen (default 10,000,000). */
  BRIVANT_SNAPSHOT_DECODER_IMAGE_LIMIT = 3,
} BrivantSnapshotDecoderOption;

/*
 * A decoder over bytes[0 .. len), read in place: the bytes must stay valid and unchanged until
 * brivant_snapshot_decoder_decode returns. Every allocation of the decoder and of the terminal
 * it builds goes through `allocator` (NULL: the C heap), which must outlive both. Results: 0;
 * -1 out of memory; -2 for a NULL out pointer or NULL bytes with len > 0.
 */
BRIVANT_API BrivantResultCode brivant_snapshot_decoder_new_buf(const BrivantCAllocator* allocator,
                                                               BrivantSnapshotDecoder** out,
                                                               const uint8_t* bytes, size_t len);

/*
 * Sets an option before decoding: options 0 and 3 read a uint64_t, 1 and 2 a bool. -2 for a
 * NULL decoder or value, an unknown option, or a decoder that has decoded already.
 */
BRIVANT_API BrivantResultCode brivant_snapshot_decoder_set(BrivantSnapshotDecoder* decoder,
                                                           int option, const void* value);

/*
 * Decodes the snapshot into a new terminal, which the caller owns and releases with
 * brivant_terminal_free; its callbacks are unset. A decoder decodes once. Results: 0; -1 out of
 * memory; -2 for malformed, truncated or damaged input (nothing is handed out) or a second
 * call; -6 for a continuation longer than option 0.
 */
BRIVANT_API BrivantResultCode brivant_snapshot_decoder_decode(BrivantSnapshotDecoder* decoder,
                                                              BrivantTerminal** out);

/* Frees the decoder (NULL is ignored), never the terminal it produced. */
BRIVANT_API void brivant_snapshot_decoder_free(BrivantSnapshotDecoder* decoder);
/* ---- Search ------------------------------------------------------------------------------
 * Incremental search of one terminal's screen and scrollback. Nothing runs in the background:
 * after setting a query, call brivant_search_feed, then brivant_search_tick while the status is
 * BRIVANT_SEARCH_RUNNING; feed again after new output (the active area is rescanned and older
 * scrollback is searched a step further each time). ASCII letters match without regard to case,
 * every other byte exactly; matches follow soft-wrapped rows, and a hard line end is matched
 * only by a line feed (byte 10) in the query.
 * Matches are numbered by selection index: 0 is the lowest match of the active area, indices
 * grow upward through the active area and then the scrollback.
 */

typedef struct BrivantSearch BrivantSearch;

/* Options of brivant_search_set. */
typedef enum BrivantSearchOption {
  BRIVANT_SEARCH_OPT_QUERY = 0,       /* const BrivantString *, or NULL / length 0 to stop */
  BRIVANT_SEARCH_OPT_SELECT_NEXT = 1, /* value must be NULL */
  BRIVANT_SEARCH_OPT_SELECT_PREV = 2, /* value must be NULL */
  BRIVANT_SEARCH_OPT_SCROLL_MODE = 3, /* const uint32_t *: 0 or 1; NULL for 0 */
} BrivantSearchOption;

/* Kinds of brivant_search_get and the type each writes through `out`. */
typedef enum BrivantSearchData {
  BRIVANT_SEARCH_DATA_STATUS = 0,           /* uint32_t BrivantSearchStatus */
  BRIVANT_SEARCH_DATA_QUERY = 1,            /* BrivantString; -4 without a query */
  BRIVANT_SEARCH_DATA_TOTAL = 2,            /* uint64_t */
  BRIVANT_SEARCH_DATA_SELECTED_INDEX = 3,   /* uint64_t; -4 without a selection */
  BRIVANT_SEARCH_DATA_SELECTED_MATCH = 4,   /* BrivantSelectionRange; -4 without a selection */
  BRIVANT_SEARCH_DATA_ALL_MATCHES = 5,      /* BrivantSearchMatchList, by selection index */
  BRIVANT_SEARCH_DATA_VIEWPORT_MATCHES = 6, /* BrivantSearchMatchList, top to bottom */
  BRIVANT_SEARCH_DATA_SCROLL_MODE = 7,      /* uint32_t */
} BrivantSearchData;

typedef enum BrivantSearchStatus {
  BRIVANT_SEARCH_RUNNING = 0,       /* tick again */
  BRIVANT_SEARCH_FEED_REQUIRED = 1, /* call brivant_search_feed */
  BRIVANT_SEARCH_COMPLETE = 2,      /* everything searched, or no query */
} BrivantSearchStatus;

/*
 * The caller's array for match lists (24 bytes). The library writes up to `capacity` records to
 * `matches` and the number of matches to `count`; the records name pages of the terminal and
 * are meaningful only until the terminal next changes.
 */
typedef struct BrivantSearchMatchList {
  BrivantSelectionRange *matches;
  size_t capacity;
  size_t count;
} BrivantSearchMatchList;

/*
 * Creates a search bound to `terminal` with `allocator` (NULL: the C heap); it starts without a
 * query and with scroll mode 0. Freeing the terminal first detaches the search, which then
 * answers -2 to everything but brivant_search_free. Results: 0; -2 for a NULL out or terminal;
 * -1 when memory runs out (*out is NULL).
 */
BRIVANT_API BrivantResultCode brivant_search_new(const BrivantCAllocator *allocator,
                                                 BrivantSearch **out, BrivantTerminal *terminal);

/* Releases a search (attached or detached). NULL does nothing. */
BRIVANT_API void brivant_search_free(BrivantSearch *search);

/*
 * Sets an option (BrivantSearchOption). A query equal to the active one under ASCII case
 * folding changes nothing; any other query restarts the search. Selecting moves the selection
 * and, in scroll mode 0, scrolls the viewport to a match that is not visible. Results: 0; -2
 * for a NULL or detached search, a bad value or an unknown option; -1 when memory runs out
 * (the previous query stays); -4 from selection without a query or without any match.
 */
BRIVANT_API BrivantResultCode brivant_search_set(BrivantSearch *search, uint32_t option,
                                                 const void *value);

/*
 * Reads a fact into *out (BrivantSearchData). The query string is the search's own copy, valid
 * until the query changes. Results: 0; -2 for a NULL or detached search, a NULL out, a NULL
 * match array with matches to write, or an unknown kind; -3 when a match list's capacity is
 * below the count (the count is written); -4 when there is no value; -1 when memory runs out
 * while finding the viewport's matches.
 */
BRIVANT_API BrivantResultCode brivant_search_get(BrivantSearch *search, uint32_t kind,
                                                 void *out);

/*
 * Brings the search up to date with the terminal: rescans the active area and gives the
 * scrollback search its next step. Results: 0 (also without a query); -2 for a NULL or
 * detached search.
 */
BRIVANT_API BrivantResultCode brivant_search_feed(BrivantSearch *search);

/*
 * Does one step of the search and, when `out` is not NULL, stores the status. Results: 0; -2
 * for a NULL or detached search.
 */
BRIVANT_API BrivantResultCode brivant_search_tick(BrivantSearch *search,
                                                  BrivantSearchStatus *out);

/* ---- Paste ---------------------------------------------------------------------------------
 * brivant_terminal_paste delivers a paste to the program in the terminal: as a kitty clipboard
 * paste event when the program asked for those (DEC mode 5522, with a clipboard read callback
 * installed and a clipboard source), else as text typed into the PTY, bracketed when the
 * program enabled bracketed paste (mode 2004). Every byte leaves through the write_pty
 * callback, during the call.
 */

/* Hands the paste's bytes to the library: returns true when it took them, false when it could
 * not (out of memory); after false it must not be called again for this paste. */
typedef bool (*BrivantPasteSinkFn)(void *sink_context, const uint8_t *bytes, size_t len);

/* Supplies the paste's bytes in `mime` (a pointer to an empty string for length 0) through
 * `sink`, in one or more calls, and returns true; false when it cannot supply them. Runs
 * during brivant_terminal_paste and must not call back into the terminal. */
typedef bool (*BrivantPasteReadFn)(void *userdata, const uint8_t *mime, size_t mime_len,
                                   BrivantPasteSinkFn sink, void *sink_context);

/* A paste (56 bytes; larger sizes are accepted and the bytes beyond 56 ignored). */
typedef struct BrivantPasteOptions {
  uint64_t size;                   /* at least 56 */
  uint32_t clipboard;              /* 0 the standard clipboard, other values the primary selection */
  uint32_t source;                 /* 0 the clipboard named above; 1 no clipboard; others invalid */
  const BrivantString *mime_types; /* the MIME types the paste can be had in; NULL: none */
  size_t mime_type_count;
  BrivantPasteReadFn read;         /* required when the list is not empty */
  void *read_userdata;
  uint8_t allow_unsafe;            /* bit 0: let a paste through that could run commands */
} BrivantPasteOptions;

/*
 * Delivers a paste. Text pastes take the first of "text/plain", "text/plain;charset=utf-8",
 * "UTF8_STRING", "TEXT" and "STRING" in the list; control bytes that could act on the program
 * are written as spaces, and without bracketed paste LF is written as CR. *pasted (may be NULL)
 * receives whether anything was delivered. Results: BRIVANT_SUCCESS (also when there was
 * nothing to deliver); BRIVANT_INVALID_VALUE for a NULL terminal or options, a size below 56,
 * a source above 1, no write_pty callback, or a non-empty list without a read callback;
 * BRIVANT_OUT_OF_MEMORY; BRIVANT_READ_FAILED when the read callback returned false;
 * BRIVANT_UNSAFE_PASTE when the text could make a shell run commands (a line break without
 * bracketed paste, or the bracket's end sequence) and bit 0 of allow_unsafe is clear. On
 * BRIVANT_READ_FAILED and BRIVANT_UNSAFE_PASTE nothing reaches the PTY.
 */
BRIVANT_API BrivantResultCode brivant_terminal_paste(BrivantTerminal *terminal,
                                                     const BrivantPasteOptions *options,
                                                     bool *pasted);

#ifdef __cplusplus
}
#endif

#endif /* BRIVANT_VT_H */
