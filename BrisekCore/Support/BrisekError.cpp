/*
 * Chooses the user text of an error once, while the error is built. The constructor stores the
 * finished string, so `errorDescription()` and `what()` hand out stored text that lives as long as
 * the error.
 */
#include "BrisekCore/Support/BrisekError.h"

namespace brisek {

namespace {

const char* fixedText(BrisekError::Code code) {
  using Code = BrisekError::Code;
  // Without a default label the compiler can warn when a new case has no text here.
  switch (code) {
    case Code::scanFailed: return "Не удалось прочитать содержимое: ";
    case Code::invalidLibrary: return "Не удалось открыть библиотеку «Бризека».";
    case Code::existingLibrary: return "По этому имени уже существует файл или папка.";
    case Code::invalidPath: return "Путь выходит за пределы выбранного тома.";
    case Code::unsupportedVolume:
      return "У тома нет постоянного идентификатора. Бризек не сможет узнать его после "
             "переподключения.";
    case Code::disconnected: return "Том отключён или был переподключён. Выберите его снова.";
    case Code::invalidPoster: return "Не удалось прочитать изображение обложки.";
    case Code::missingItem: return "Элемент больше не доступен.";
    case Code::missingTitle: return "Укажите название.";
    case Code::invalidRating: return "Оценка должна быть числом от 1 до 10.";
    case Code::duplicateMedia: return "Для этого файла или папки уже существует карточка.";
    case Code::invalidDescription: return "Не удалось сохранить форматирование описания.";
    case Code::sourceKindMismatch:
      return "Выберите папку для карточки папки или файл для карточки файла.";
    case Code::catalogChanged:
      return "Слепки или выдача изменились. Обновите список файлов и повторите действие.";
  }
  // Reached only by a value outside the enumeration. An empty text still builds a string; a null
  // pointer would not.
  return "";
}

}  // namespace

BrisekError::BrisekError(Code code, std::string payload)
    : code_(code), payload_(std::move(payload)), description_(fixedText(code)) {
  // The text for `scanFailed` ends in a colon and a space, so the reason is appended directly.
  if (code_ == Code::scanFailed) description_ += payload_;
}

}  // namespace brisek
