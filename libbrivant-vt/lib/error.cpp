/*
 * Maps an Error to its spelling through a switch generated from the shared name list.
 */
#include "lib/error.h"

namespace brivant {

std::string_view errorName(Error e) {
  switch (e) {
#define BRIVANT_ERROR_NAME(name) \
  case Error::name:              \
    return #name;
    BRIVANT_ERRORS(BRIVANT_ERROR_NAME)
#undef BRIVANT_ERROR_NAME
  }
  // Reached only by a number cast to Error that matches no listed name.
  return "Unknown";
}

}  // namespace brivant
