// The library's one error type. Every fallible function returns std::expected<T, Error>; the
// C interface maps these names to result codes at its boundary (c/result.h).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace brivant {

// Each name appears in log lines exactly as spelled here ("err=OutOfMemory",
// "err=error.OutOfMemory"). Add new names at the end of the list.
#define BRIVANT_ERRORS(X)         \
  X(OutOfMemory)                  \
  X(InvalidValue)                 \
  X(OutOfSpace)                   \
  X(NoValue)                      \
  X(ReadFailed)                   \
  X(WriteFailed)                  \
  X(UnsafePaste)                  \
  X(ContinuationDisabled)         \
  X(ContinuationUnavailable)      \
  X(ContinuationLimitExceeded)    \
  X(NeedsRehash)                  \
  X(SetOutOfMemory)               \
  X(SetNeedsRehash)               \
  X(StyleSetOutOfMemory)          \
  X(StyleSetNeedsRehash)          \
  X(HyperlinkSetOutOfMemory)      \
  X(HyperlinkSetNeedsRehash)      \
  X(GraphemeAllocOutOfMemory)     \
  X(GraphemeMapOutOfMemory)       \
  X(StringAllocOutOfMemory)       \
  X(StringsOutOfMemory)           \
  X(HyperlinkMapOutOfMemory)      \
  X(PayloadTooLarge)              \
  X(Base64Invalid)                    \
  X(Unexpected)                       \
  X(PermissionDenied)                 \
  X(FileNotFound)                     \
  X(NoDevice)                         \
  X(SystemResources)                  \
  X(AccessDenied)                     \
  X(DeviceBusy)                       \
  X(PathAlreadyExists)                \
  X(NotDir)                           \
  X(IsDir)                            \
  X(BadPathName)                      \
  X(SystemFdQuotaExceeded)            \
  X(ProcessFdQuotaExceeded)           \
  X(FileBusy)                         \
  X(FileTooBig)                       \
  X(NoSpaceLeft)                      \
  X(ReadOnlyFileSystem)               \
  X(SymLinkLoop)                      \
  X(WouldBlock)                       \
  X(FileLocksUnsupported)             \
  X(NameTooLong)                      \
  X(InputOutput)                      \
  X(Unseekable)                       \
  X(NotOpenForReading)                \
  X(EndOfStream)                      \
  X(ConnectionResetByPeer)            \
  X(SocketUnconnected)                \
  X(OperationUnsupported)             \
  X(FileSystem)                       \
  X(InvalidFormat)                    \
  X(TruncatedInput)                   \
  X(InvalidOffset)                    \
  X(OutputTooSmall)                   \
  X(OutputSizeMismatch)               \
  X(InvalidCharacter)                 \
  X(Overflow)                         \
  X(InvalidData)                      \
  X(InvalidPadding)                   \
  X(UnsupportedFormat)                \
  X(UnsupportedMedium)                \
  X(TemporaryFileNotInTempDir)        \
  X(TemporaryFileNotNamedCorrectly)   \
  X(DimensionsTooLarge)               \
  X(DecompressionFailed)              \
  X(DimensionsRequired)               \
  X(InsufficientData)                 \
  X(FilePathTooLong)                  \
  X(UnsupportedDepth)                 \
  X(TooLong)                          \
  X(InvalidId)                        \
  X(InvalidText)                      \
  X(InvalidState)                     \
  X(InvalidMagic)                     \
  X(UnsupportedVersion)               \
  X(PayloadNotExhausted)              \
  X(InvalidChecksum)                  \
  X(UnexpectedRecordTag)              \
  X(InvalidDimensions)                \
  X(InvalidScrollingRegion)           \
  X(InvalidActiveScreenKey)           \
  X(InvalidPreviousCodepoint)         \
  X(InvalidTabStops)                  \
  X(StringTooLong)                    \
  X(InvalidPalette)                   \
  X(PageCountOverflow)                \
  X(InvalidCharsetState)              \
  X(InvalidUri)                       \
  X(InvalidExplicitId)                \
  X(InvalidWideCell)                  \
  X(TooManyGraphemes)                 \
  X(PageTooLarge)                     \
  X(InvalidDestinationCapacity)       \
  X(InvalidKind)                      \
  X(InvalidRowCellCount)              \
  X(InvalidScreenCount)               \
  X(InvalidKey)                       \
  X(InvalidPageCount)                 \
  X(NoPages)                          \
  X(InvalidPageDimensions)            \
  X(InsufficientRows)                 \
  X(UnexpectedScreenKey)              \
  X(DuplicateScreen)                  \
  X(UnexpectedKittyKey)               \
  X(NoPendingState)                   \
  X(NonCanonicalContinuation)         \
  X(ReplayWouldCommit)                \
  X(InvalidContinuation)              \
  X(RowCountOverflow)                 \
  X(PageSizeOverflow)                 \
  X(MaxSizeExceeded)                  \
  X(MaxLinesExceeded)                 \
  X(UnexpectedHistoryKey)             \
  X(DuplicateHistory)                 \
  X(DecoderNotReady)                  \
  X(DecoderFailed)                    \
  X(ScrollbackLimitOverflow)          \
  X(InvalidColorKind)                 \
  X(InvalidColor)                     \
  X(InvalidFlags)                     \
  X(InvalidUnderline)                 \
  X(InvalidReserved)                  \
  X(InvalidPageColumns)

// Values follow the position in the list, starting at 0: OutOfMemory is 0, InvalidValue 1,
// OutOfSpace 2. A name inserted in the middle would renumber all those after it, while one added
// at the end leaves the existing numbers alone. Zero is therefore a real error and not success;
// success is carried by Result, so a value-initialised Error{} reads as OutOfMemory. The enum is
// scoped, so turning a value into a number or back needs a cast.
enum class Error : uint16_t {
// Turns each X(name) entry into an enumerator followed by a comma; the comma after the last one is
// allowed. errorName expands the same list with another macro that makes a case label and a string
// from each name, so one new entry updates both places. Each entry must be a valid identifier and
// appear once: a duplicate would declare the same enumerator twice here.
#define BRIVANT_ERROR_ENUM(name) name,
  // The list becomes OutOfMemory, InvalidValue, OutOfSpace and so on inside these braces. Since
  // the list is a single macro, each of its lines except the last ends in a backslash. To append a
  // name, first give the present last entry, InvalidPageColumns, a backslash, or the new line
  // falls outside the macro. A // comment cannot be placed among the entries, because the
  // backslash would join the following lines to it and swallow them.
  BRIVANT_ERRORS(BRIVANT_ERROR_ENUM)
#undef BRIVANT_ERROR_ENUM
};

// The error's name as spelled in the enum ("OutOfMemory").
std::string_view errorName(Error e);

// Holds either a T or an Error. Test it before using * or error(): reading the side that is not
// there is undefined behaviour. A default-constructed Result is a success, so "return {};" ends a
// Result<void> function well and Result<int>{} holds 0. fail() does not mention T, so its result
// converts to a Result of whatever type the function returns. BRIVANT_TRY relies on the same
// conversion, which means the function around it must itself return a type that can be built from
// std::unexpected<Error>.
template <class T>
using Result = std::expected<T, Error>;

// Builds the failing side of a Result.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(e); }

}  // namespace brivant

// Evaluates a Result-valued expression; on failure returns its error from the enclosing
// function, otherwise yields the value (or nothing, for Result<void>).
#define BRIVANT_TRY(expr)                                                      \
  ({                                                                           \
    auto&& brivant_try_result_ = (expr);                                       \
    if (!brivant_try_result_) [[unlikely]]                                     \
      return ::std::unexpected<::brivant::Error>(brivant_try_result_.error()); \
    *::std::move(brivant_try_result_);                                         \
  })
