/*
 * Chooses the user's text for an error case once, in the constructor, so what() can hand out a
 * stored pointer without allocating or throwing. HTTP failures need a second choice by status,
 * which describe leaves to requestText.
 */
#include "BrisekCore/Metadata/MetadataError.h"

namespace brisek {

namespace {

std::string requestText(MetadataProvider provider, std::int64_t status) {
  std::string name(label(provider));
  switch (status) {
    case 401: return name + ": ключ отклонён или доступ запрещён.";
    case 403:
      // The film catalogue answers 403 when the plan's limit is reached or the method is not in
      // the plan; the book catalogues mean a refused access.
      if (provider == MetadataProvider::poiskKino) {
        return "ПоискКино: достигнут лимит запросов или доступ к методу ограничен.";
      }
      return name + ": ключ отклонён или доступ запрещён.";
    case 429: return name + ": достигнут лимит запросов.";
    // The number is shown just for statuses without a text of their own: 500 from openLibrary
    // gives "Open Library: сервис вернул ошибку 500."
    default: return name + ": сервис вернул ошибку " + std::to_string(status) + ".";
  }
}

std::string describe(MetadataError::Code code, MetadataProvider provider, std::int64_t status) {
  using Code = MetadataError::Code;
  switch (code) {
    case Code::missingKey:
      return "Добавьте ключ " + std::string(label(provider)) + " в настройках метаданных.";
    case Code::credential: return "Не удалось обратиться к Связке ключей macOS.";
    case Code::request: return requestText(provider, status);
    case Code::offline:
      return std::string(label(provider)) + " недоступен. Можно продолжить без метаданных.";
    case Code::emptyQuery: return "Введите название или ISBN.";
    case Code::invalidISBN:
      return "Проверьте ISBN: требуется корректный номер из 10 или 13 символов.";
    case Code::invalidResponse: return "Источник вернул неожиданный ответ.";
    case Code::legacyProvider:
      return "Для обновления сведений выберите совпадение в действующем источнике.";
    case Code::artwork: return "Не удалось загрузить обложку.";
    case Code::litresArtworkRequired:
      return "Не удалось загрузить обложку Литрес. Повторите попытку или выберите другое "
             "издание.";
  }
  // The switch has no default, so a compiler can warn when a new Code lacks a text. This line is
  // reached only by a value outside the enumeration.
  return "";
}

}  // namespace

// For missingKey, request and offline the text contains the provider's name, which is how
// operator== tells providers apart without comparing provider_.
MetadataError::MetadataError(Code code, MetadataProvider provider, std::int64_t status)
    : code_(code), provider_(provider), status_(status),
      description_(describe(code, provider, status)) {}

}  // namespace brisek
