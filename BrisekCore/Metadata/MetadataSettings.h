#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisek {

/// The addresses of the online catalogues and the transport settings that go with them, gathered
/// in one place. `standard()` gives the values the program uses; tests make their own copy that
/// points every host at a server on 127.0.0.1 and trusts its certificate.
///
/// A plain value; the service copies it when it is made and never changes it.
struct MetadataSettings {
  /// Host of every film catalogue request.
  std::string filmApiHost;
  /// Host of the film catalogue's public pages, used in the link of every film.
  std::string filmSiteHost;
  /// The image hosts from which film posters are accepted.
  std::array<std::string, 5> filmPosterHosts;
  /// Host of the Open Library JSON requests and of its work links.
  std::string bookApiHost;
  /// Host of Open Library cover images.
  std::string bookCoverHost;
  /// Host of the bookstore's pages.
  std::string storeHost;
  /// Host of the bookstore's cover images.
  std::string storeCoverHost;
  /// The maker's web address, shown in parentheses in the "User-Agent" of book requests.
  std::string makerAddress;

  /// A PEM file of certificates that replaces the system's trusted roots; tests trust their own
  /// server's certificate through it. Absent: the system's roots.
  std::optional<std::filesystem::path> trustedCertificates;
  /// Connection overrides in libcurl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" form, so that
  /// URLs keep their host names (and carry no port) while the connection goes elsewhere. Empty
  /// for the program.
  std::vector<std::string> connectTo;

  /// The program's values.
  static MetadataSettings standard();

  /// The "User-Agent" of book catalogue and bookstore requests: "Brisek (" + address + ")".
  std::string bookUserAgent() const { return "Brisek (" + makerAddress + ")"; }
};

}  // namespace brisek
