#pragma once

namespace brisek {

/// The one destination of the log messages of GLib and the libraries built on it (GIO,
/// libsecret, libvips): warnings such as libvips's about a damaged image would otherwise reach
/// standard error, and the system keeps no log. By default every message is dropped, except an
/// error, which GLib follows by ending the process; with the environment variable
/// "BRISEK_DEBUG_MESSAGES" set to anything but "" or "0" at the first call, all of them go to
/// standard error in GLib's own format.
///
/// GLib takes one such destination per process. Programs route the messages first thing in
/// `main`; engine code that starts one of these libraries routes them as well, so that no
/// message escapes before a program did. Any thread may call it; only the first call acts.
struct LibraryMessages {
  LibraryMessages() = delete;

  static void route();
};

}  // namespace brisek
