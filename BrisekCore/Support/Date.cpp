/*
 * Reads the wall clock through the same conversion as file times.
 */
#include "BrisekCore/Support/Date.h"

namespace brisek {

Date Date::now() {
  timespec time{};
  clock_gettime(CLOCK_REALTIME, &time);
  return fromTimespec(time);
}

}  // namespace brisek
