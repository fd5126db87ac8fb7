/*
 * Pins the Russian text of the listed errors to the letter, so that a change of wording fails
 * here. Each error is built by its factory function and read in two ways that must agree.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Support/BrisekError.h"

namespace brisek {
namespace {

TEST(BrisekError, UserTextsAreExact) {
  struct Case {
    BrisekError error;
    const char* text;
  };
  // `scanFailed` appends its reason to a fixed beginning. An empty reason leaves that beginning
  // with its colon and final space, as the second case shows.
  const Case cases[] = {
      {BrisekError::scanFailed(BrisekError::fileChangedWhileReading),
       "Не удалось прочитать содержимое: Файл изменился во время чтения."},
      {BrisekError::scanFailed(""), "Не удалось прочитать содержимое: "},
      {BrisekError::invalidLibrary(), "Не удалось открыть библиотеку \u00ABБризека\u00BB."},
      {BrisekError::existingLibrary(), "По этому имени уже существует файл или папка."},
      {BrisekError::invalidPath(), "Путь выходит за пределы выбранного тома."},
      {BrisekError::unsupportedVolume(),
       "У тома нет постоянного идентификатора. Бризек не сможет узнать его после "
       "переподключения."},
      {BrisekError::disconnected(), "Том отключ\u0451н или был переподключ\u0451н. Выберите его снова."},
      {BrisekError::invalidPoster(), "Не удалось прочитать изображение обложки."},
      {BrisekError::missingItem(), "Элемент больше не доступен."},
      {BrisekError::missingTitle(), "Укажите название."},
      {BrisekError::invalidRating(), "Оценка должна быть числом от 1 до 10."},
      {BrisekError::duplicateMedia(), "Для этого файла или папки уже существует карточка."},
      {BrisekError::invalidDescription(), "Не удалось сохранить форматирование описания."},
      {BrisekError::sourceKindMismatch(),
       "Выберите папку для карточки папки или файл для карточки файла."},
      {BrisekError::catalogChanged(),
       "Слепки или выдача изменились. Обновите список файлов и повторите действие."},
  };
  for (const auto& c : cases) {
    // `errorDescription` and `what` must give the same text, so code that catches the error as a
    // plain exception still gets the user's wording.
    EXPECT_EQ(c.error.errorDescription(), c.text);
    EXPECT_STREQ(c.error.what(), c.text);
  }
}

}  // namespace
}  // namespace brisek
