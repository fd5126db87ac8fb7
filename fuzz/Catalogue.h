#pragma once

// The online-catalogue targets: the catalogue clients run as they do for a user, on a session
// that answers every request with the input as the body (status 200 from the URL asked, so the
// reply passes the host checks), so that the whole reading of a reply is fuzzed without a
// network. A client throws `MetadataError` for any reply it cannot use (and
// `CancellationError`); any other exception leaves the target and is a finding, as is a hit
// that cannot be written as JSON for the page and the library.

#include <memory>
#include <string>

#include "BrisekCore/Metadata/BookRequestSpacing.h"
#include "BrisekCore/Metadata/HttpSession.h"
#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Metadata/MetadataMatch.h"
#include "BrisekCore/Metadata/MetadataSearchResponse.h"
#include "BrisekCore/Metadata/MetadataService.h"
#include "BrisekCore/Support/Json.h"
#include "FuzzSupport.h"

namespace brisek::fuzz {

class AnsweringSession : public HttpSession {
 public:
  explicit AnsweringSession(const MetadataSettings& settings) : HttpSession(settings) {}

  std::string body;
  std::string contentType = "application/json";

  HttpReply fetch(const HttpRequest& request, std::stop_token) override {
    HttpReply reply;
    reply.status = 200;
    reply.url = request.url.text();
    reply.headers = {{"Content-Type", contentType}, {"Cache-Control", "max-age=3600"}};
    if (body.size() > request.bodyLimit) {
      throw TransferError(TransferError::Kind::tooLarge, "the body passed its limit");
    }
    reply.body = body;
    return reply;
  }
};

/// The service on the program's settings with the answering session, whose clock of book
/// requests runs so fast that no request waits for its slot.
struct Catalogue {
  std::shared_ptr<AnsweringSession> session;
  MetadataService service;

  explicit Catalogue(std::string contentType = "application/json")
      : session(std::make_shared<AnsweringSession>(MetadataSettings::standard())),
        service(MetadataSettings::standard(), session, std::make_shared<BookRequestSpacing>([] {
                  static double seconds = 0;
                  return seconds += 1000;
                })) {
    session->contentType = std::move(contentType);
  }

  static Catalogue& shared(const char* contentType = "application/json") {
    static Catalogue catalogue(contentType);
    return catalogue;
  }
};

inline void checkMatch(const MetadataMatch& match) {
  try {
    json::encodeText(match.details);
    json::encodeText(match.details, {json::DateEncoding::millisecondsSince1970});
  } catch (const json::EncodingError&) {
    require(false, "a hit can be written for the page and the library");
  }
}

inline void checkResponse(const MetadataSearchResponse& response) {
  for (const auto& match : response.matches) checkMatch(match);
}

/// Runs `call`, taking `MetadataError` as the catalogue's refusal.
template <class Call>
void refused(Call&& call) {
  try {
    call();
  } catch (const MetadataError&) {
  }
}

}  // namespace brisek::fuzz
