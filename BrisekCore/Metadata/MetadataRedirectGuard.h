#pragma once

#include "BrisekCore/Support/Url.h"

namespace brisek {

/// The redirect rule of every catalogue request: a hop is followed only to the same host and
/// port (both compared exactly as written), over "https", and without a user name or password.
/// Each hop of a chain is judged against the hop before it. Stateless; any thread may use it.
class MetadataRedirectGuard {
 public:
  /// True when the redirect from `from` to `to` may be followed.
  static bool allows(const Url& from, const Url& to) {
    return from.host() == to.host() && from.port() == to.port() && to.scheme() == "https" &&
           !to.user() && !to.password();
  }
};

}  // namespace brisek
