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

/* A colour of a style: tag 0 none, 1 palette (index in the low byte), 2 RGB (r, g, b from the
 * low end). */
typedef struct BrivantStyleColor {
  uint32_t tag;
  uint64_t value;
} BrivantStyleColor;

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
  uint32_t underline; /* 0 none, 1 single, 2 double, 3 curly, 4 dotted, 5 dashed */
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

/* Coordinate spaces of a BrivantPoint. */
typedef enum BrivantPointTag {
  BRIVANT_POINT_ACTIVE = 0,   /* row 0: the top row of the active area */
  BRIVANT_POINT_VIEWPORT = 1, /* row 0: the top row shown */
  BRIVANT_POINT_SCREEN = 2,   /* row 0: the oldest row kept */
  BRIVANT_POINT_HISTORY = 3,  /* row 0: the oldest row kept */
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

/* OSC 9;4 (16 bytes): state 0 remove, 1 set, 2 error, 3 indeterminate, 4 pause; progress
 * 0..100 or -1. */
typedef struct BrivantProgressReport {
  uint64_t size;
  uint32_t state;
  int8_t progress;
} BrivantProgressReport;

/* OSC 133 marks (56 bytes): kind 1 prompt start, 2 input start, 3 command start (command
 * holds the command line), 4 command end (exit code and the err= text). */
typedef struct BrivantSemanticPromptEvent {
  uint64_t size;
  uint32_t kind;
  uint32_t prompt_kind; /* kind 1: 0 initial, 1 right, 2 continuation, 3 secondary */
  bool has_exit_code;
  int32_t exit_code;
  const uint8_t *command;
  uint64_t command_len;
  const uint8_t *error;
  uint64_t error_len;
} BrivantSemanticPromptEvent;

/* OSC 7501 reports (88 bytes): state 0 idle, 1 working, 2 done, 3 blocked, 4 error, 5 clear;
 * kind 0 none, 1 permission, 2 question, 3 auth; progress 0..100 or -1. */
typedef struct BrivantProgramStatusReport {
  uint64_t size;
  uint32_t state;
  uint32_t kind;
  int8_t progress;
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
  BRIVANT_TERMINAL_OPT_SCREEN_FLAG = 16,        /* bool */
  BRIVANT_TERMINAL_OPT_SCREEN_TEXT = 17,        /* BrivantString, at most 1024 bytes */
  BRIVANT_TERMINAL_OPT_SCREEN_FLAG_2 = 18,      /* bool */
  BRIVANT_TERMINAL_OPT_APC_LIMIT = 19,          /* uint64_t */
  BRIVANT_TERMINAL_OPT_KITTY_APC_LIMIT = 20,    /* uint64_t */
  BRIVANT_TERMINAL_OPT_SELECTION = 21,          /* BrivantSelectionRange */
  BRIVANT_TERMINAL_OPT_CURSOR_STYLE = 22,       /* uint32_t: 0 bar, 1 block, 2 underline, 3 */
  BRIVANT_TERMINAL_OPT_CURSOR_BLINK = 23,       /* bool */
  BRIVANT_TERMINAL_OPT_GLYPH_PROTOCOL = 24,     /* bool */
  BRIVANT_TERMINAL_OPT_PWD_CHANGED = 25,        /* BrivantNotifyFn */
  BRIVANT_TERMINAL_OPT_CLIPBOARD_WRITE = 26,    /* BrivantClipboardWriteFn */
  BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES = 27,   /* uint64_t */
  BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS = 28,    /* uint64_t */
  BRIVANT_TERMINAL_OPT_DESKTOP_NOTIFICATION = 29, /* BrivantDesktopNotificationFn */
  BRIVANT_TERMINAL_OPT_PROGRESS_REPORT = 30,    /* BrivantProgressReportFn */
  BRIVANT_TERMINAL_OPT_CONTINUATION_LIMIT = 31, /* uint64_t */
  BRIVANT_TERMINAL_OPT_TITLE_REPORT = 32,       /* bool */
  BRIVANT_TERMINAL_OPT_MODE_DEFAULT = 33,       /* BrivantModeValue: current and default */
  BRIVANT_TERMINAL_OPT_MODE = 34,               /* BrivantModeValue: current only */
  BRIVANT_TERMINAL_OPT_UNKNOWN_SEQUENCE = 35,   /* BrivantUnknownSequenceFn */
  BRIVANT_TERMINAL_OPT_UNKNOWN_CAPTURE_LIMIT = 36, /* uint64_t */
  BRIVANT_TERMINAL_OPT_TERMINAL_NAME = 37,      /* BrivantString, at most 128 bytes */
  BRIVANT_TERMINAL_OPT_CLIPBOARD_READ = 38,     /* BrivantClipboardReadFn */
  BRIVANT_TERMINAL_OPT_KITTY_CLIPBOARD_LIMIT = 39, /* uint64_t */
  BRIVANT_TERMINAL_OPT_TERMINAL_FLAG = 40,      /* bool */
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
  BRIVANT_TERMINAL_DATA_CURSOR_STYLE = 10,      /* BrivantStyle */
  BRIVANT_TERMINAL_DATA_MOUSE_TRACKING = 11,    /* bool */
  BRIVANT_TERMINAL_DATA_TITLE = 12,             /* BrivantString, borrowed */
  BRIVANT_TERMINAL_DATA_PWD = 13,               /* BrivantString, borrowed */
  BRIVANT_TERMINAL_DATA_TOTAL_ROWS = 14,        /* uint64_t */
  BRIVANT_TERMINAL_DATA_SCROLLBACK_ROWS = 15,   /* uint64_t */
  BRIVANT_TERMINAL_DATA_WIDTH_PX = 16,          /* uint32_t */
  BRIVANT_TERMINAL_DATA_HEIGHT_PX = 17,         /* uint32_t */
  BRIVANT_TERMINAL_DATA_FOREGROUND = 18,        /* BrivantRgb; -4 when unset */
  BRIVANT_TERMINAL_DATA_BACKGROUND = 19,        /* BrivantRgb; -4 when unset */
  BRIVANT_TERMINAL_DATA_CURSOR_COLOR = 20,      /* BrivantRgb; -4 when unset */
  BRIVANT_TERMINAL_DATA_PALETTE = 21,           /* BrivantRgbPalette */
  BRIVANT_TERMINAL_DATA_DEFAULT_FOREGROUND = 22, /* BrivantRgb; -4 when unset */
  BRIVANT_TERMINAL_DATA_DEFAULT_BACKGROUND = 23, /* BrivantRgb; -4 when unset */
  BRIVANT_TERMINAL_DATA_DEFAULT_CURSOR_COLOR = 24, /* BrivantRgb; -4 when unset */
  BRIVANT_TERMINAL_DATA_DEFAULT_PALETTE = 25,   /* BrivantRgbPalette */
  BRIVANT_TERMINAL_DATA_IMAGE_LIMIT = 26,       /* uint64_t */
  BRIVANT_TERMINAL_DATA_SCREEN_FLAG = 27,       /* bool */
  BRIVANT_TERMINAL_DATA_SCREEN_TEXT = 28,       /* BrivantString, borrowed */
  BRIVANT_TERMINAL_DATA_SCREEN_FLAG_2 = 29,     /* bool */
  BRIVANT_TERMINAL_DATA_IMAGE_STORAGE = 30,     /* void * */
  BRIVANT_TERMINAL_DATA_SELECTION = 31,         /* BrivantSelectionRange; -4 when none */
  BRIVANT_TERMINAL_DATA_VIEWPORT_AT_BOTTOM = 32, /* bool */
  BRIVANT_TERMINAL_DATA_ACTION_FAILED = 33,     /* bool, sticky */
  BRIVANT_TERMINAL_DATA_SCROLLBACK_BYTE_LIMIT = 34, /* uint64_t; -4 when unlimited */
  BRIVANT_TERMINAL_DATA_SCROLLBACK_ROW_LIMIT = 35,  /* uint64_t; -4 when unlimited */
  BRIVANT_TERMINAL_DATA_CONTINUATION_LIMIT = 36, /* uint64_t; 0 when tracking is off */
  BRIVANT_TERMINAL_DATA_MODE = 37,              /* BrivantModeValue: fill mode, get value */
  BRIVANT_TERMINAL_DATA_STREAM_IDLE = 38,       /* bool: between sequences */
  BRIVANT_TERMINAL_DATA_CURSOR_AT_PROMPT = 39,  /* bool */
  BRIVANT_TERMINAL_DATA_KITTY_CLIPBOARD_LIMIT = 40, /* uint64_t */
  BRIVANT_TERMINAL_DATA_MOUSE_SHAPE = 41,       /* uint32_t */
  BRIVANT_TERMINAL_DATA_MEMORY_USAGE = 42,      /* BrivantMemoryUsage, size >= 112 */
} BrivantTerminalData;

/*
 * Creates a terminal of `columns` x `rows` cells with `allocator` (NULL: the C heap) and stores
 * it in *out. Results: 0; -2 for a NULL out or a zero dimension; -1 when memory runs out. On
 * failure *out is NULL and nothing stays allocated.
 */
BRIVANT_API BrivantResultCode brivant_terminal_new(const BrivantCAllocator *allocator,
                                                   BrivantTerminal **out, uint16_t columns,
                                                   uint16_t rows);

/* Releases a terminal and everything it owns. NULL does nothing. */
BRIVANT_API void brivant_terminal_free(BrivantTerminal *terminal);

/*
 * Sets an option (BrivantTerminalOption; the value shapes are listed there). Results: 0; -2
 * for a NULL terminal, an unknown option or a value out of range; -1 when memory runs out or
 * text options 9, 10 and 17 are too long. A rejected value changes nothing.
 */
BRIVANT_API BrivantResultCode brivant_terminal_set(BrivantTerminal *terminal, uint32_t option,
                                                   const void *value);

/*
 * Reads a fact into *out (BrivantTerminalData). Strings are borrowed from the terminal and
 * valid until it next changes. Results: 0; -2 for a NULL terminal or out, an unknown kind or a
 * bad request; -4 when there is no value (unset colour, no selection, unlimited scrollback).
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
 * report goes to write_pty. Results: 0; -2 for a NULL terminal or a zero dimension; -1 when
 * memory runs out (the terminal is then unchanged).
 */
BRIVANT_API BrivantResultCode brivant_terminal_resize(BrivantTerminal *terminal, uint16_t columns,
                                                      uint16_t rows, uint32_t cell_width_px,
                                                      uint32_t cell_height_px);

/* Moves the viewport over the scrollback. A NULL terminal or an unknown tag does nothing. */
BRIVANT_API void brivant_terminal_scroll_viewport(BrivantTerminal *terminal,
                                                  BrivantScrollViewport scroll);

/*
 * Names the cell at `point` in *out (NULL: only checks the point). Results: 0; -2 for a NULL
 * terminal, an unknown tag or a point outside the screen.
 */
BRIVANT_API BrivantResultCode brivant_terminal_grid_ref(BrivantTerminal *terminal,
                                                        BrivantGridRef *out, BrivantPoint point);

/*
 * The range from the first to the last non-blank cell of the active screen, scrollback
 * included; the terminal's selection is not changed. Results: 0; -2 for a NULL terminal or
 * out; -4 when every cell is blank.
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
 * 0 unless the call succeeds, and an empty text also gives NULL and 0. Results: 0; -1 out of
 * memory; -2 for a NULL terminal or out pointer, a size below 24, an unknown kind or a NULL
 * node in the given selection; -4 when no selection is given and none is active.
 */
BRIVANT_API BrivantResultCode brivant_terminal_selection_format_alloc(
    BrivantTerminal *terminal, const BrivantCAllocator *allocator, uint8_t **out,
    size_t *out_len, BrivantSelectionFormatOptions options);

/* ---- Search ------------------------------------------------------------------------------
 * Incremental search of one terminal's screen and scrollback. Nothing runs in the background:
 * after setting a query, call brivant_search_feed, then brivant_search_tick while the status is
 * BRIVANT_SEARCH_RUNNING; feed again after new output (the active area is rescanned and older
 * scrollback is searched a step further each time). ASCII letters match without regard to case,
 * every other byte exactly; matches follow soft-wrapped rows but never cross a hard line end.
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

#ifdef __cplusplus
}
#endif

#endif /* BRIVANT_VT_H */
