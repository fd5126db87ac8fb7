/*
 * Pins the user-visible text of metadata errors, character for character. A table pairs errors
 * built by the factory functions with their expected sentences, and one loop checks both ways of
 * reading the text. Separate checks then cover the stored status, the stored provider and
 * inequality.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Metadata/MetadataError.h"

namespace brisek {
namespace {

TEST(MetadataError, UserTextsAreExact) {
  using P = MetadataProvider;
  struct Case {
    MetadataError error;
    const char* text;
  };
  // The same status can read differently by provider: 403 means a request limit or restricted
  // method for poiskKino, but a rejected key for openLibrary. Statuses without a sentence of their
  // own, such as 302, 500 and 10000, are printed as plain numbers without digit grouping. The
  // credential code -25300 stays out of its text.
  const Case cases[] = {
      {MetadataError::missingKey(P::poiskKino), "Добавьте ключ ПоискКино в настройках метаданных."},
      {MetadataError::credential(-25300), "Не удалось обратиться к Связке ключей macOS."},
      {MetadataError::offline(P::openLibrary),
       "Open Library недоступен. Можно продолжить без метаданных."},
      {MetadataError::offline(P::litres), "Литрес недоступен. Можно продолжить без метаданных."},
      {MetadataError::request(P::poiskKino, 401), "ПоискКино: ключ отклонён или доступ запрещён."},
      {MetadataError::request(P::poiskKino, 403),
       "ПоискКино: достигнут лимит запросов или доступ к методу ограничен."},
      {MetadataError::request(P::openLibrary, 403),
       "Open Library: ключ отклонён или доступ запрещён."},
      {MetadataError::request(P::litres, 401), "Литрес: ключ отклонён или доступ запрещён."},
      {MetadataError::request(P::openLibrary, 429), "Open Library: достигнут лимит запросов."},
      {MetadataError::request(P::poiskKino, 429), "ПоискКино: достигнут лимит запросов."},
      {MetadataError::request(P::litres, 500), "Литрес: сервис вернул ошибку 500."},
      {MetadataError::request(P::tmdb, 404), "TMDB: сервис вернул ошибку 404."},
      {MetadataError::request(P::googleBooks, 302), "Google Books: сервис вернул ошибку 302."},
      {MetadataError::request(P::litres, 10000), "Литрес: сервис вернул ошибку 10000."},
      {MetadataError::emptyQuery(), "Введите название или ISBN."},
      {MetadataError::invalidISBN(),
       "Проверьте ISBN: требуется корректный номер из 10 или 13 символов."},
      {MetadataError::invalidResponse(), "Источник вернул неожиданный ответ."},
      {MetadataError::legacyProvider(),
       "Для обновления сведений выберите совпадение в действующем источнике."},
      {MetadataError::artwork(), "Не удалось загрузить обложку."},
      {MetadataError::litresArtworkRequired(),
       "Не удалось загрузить обложку Литрес. Повторите попытку или выберите другое издание."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.errorDescription(), c.text);
    // The pointer from what() needs a string comparison, since EXPECT_EQ on two char pointers
    // would compare addresses.
    EXPECT_STREQ(c.error.what(), c.text);
  }
  // The status accessor serves both HTTP statuses and credential codes, so negative values must
  // survive unchanged.
  EXPECT_EQ(MetadataError::request(P::litres, 500).status(), 500);
  EXPECT_EQ(MetadataError::credential(-7).status(), -7);
  EXPECT_EQ(MetadataError::offline(P::litres).provider(), P::litres);
  // Provider and kind are equal here, so the status alone must make the two errors differ.
  EXPECT_NE(MetadataError::request(P::litres, 500), MetadataError::request(P::litres, 502));
}

}  // namespace
}  // namespace brisek
