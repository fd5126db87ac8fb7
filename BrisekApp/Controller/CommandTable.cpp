// The page's commands: the one place that lists them all, in the order in which a command is
// matched. The numbers are the rows of the page's full command table; a row that is missing here
// belongs to a command whose work is not built yet, and its name is answered as unknown.

#include <memory>

#include "BrisekApp/Controller/Controller.h"
#include "BrisekCore/Support/BrisekError.h"

namespace brisek {

// Hands out a view of the table rather than a copy. Some handlers serve two names, such as
// "metadataKey" and "metadataRemoveKey", so a handler also receives the name and can tell which of
// them was asked for.
std::span<const Controller::CommandRow> Controller::commandTable() {
  // Static storage keeps the rows alive after the return; with an automatic array the span would
  // dangle. The names must stay distinct, because the dispatcher stops at the first match and a
  // second row of the same name would never run.
  static constexpr CommandRow rows[] = {
      {"state", &Controller::commandState},                            // 1
      {"setTheme", &Controller::commandSetTheme},                      // 2
      {"readDescription", &Controller::commandReadDescription},        // 3
      {"metadataSettings", &Controller::commandMetadataSettings},      // 4
      {"metadataKey", &Controller::commandMetadataKey},                // 5
      {"metadataRemoveKey", &Controller::commandMetadataKey},          // 6
      {"metadataSuggestion", &Controller::commandMetadataSuggestion},  // 7
      {"metadataSearch", &Controller::commandMetadataSearch},          // 8
      {"metadataSelect", &Controller::commandMetadataSelect},          // 9
      {"metadataPreview", &Controller::commandMetadataPreview},        // 10
      {"metadataRefetch", &Controller::commandMetadataRefetch},        // 11
      {"metadataLink", &Controller::commandMetadataLink},              // 12
      {"scanProgress", &Controller::commandScanProgress},              // 13
      {"compactSnapshots", &Controller::commandCompactSnapshots},      // 14
      {"chromeGeometry", &Controller::commandChromeGeometry},          // 15
      {"notice", &Controller::commandNotice},                          // 16
      {"createLibrary", &Controller::commandSelectLibrary},            // 17
      {"openLibrary", &Controller::commandSelectLibrary},              // 18
      {"volumes", &Controller::commandVolumes},                        // 19
      {"register", &Controller::commandRegister},                      // 20
      {"scan", &Controller::commandScan},                              // 21
      {"cancelScan", &Controller::commandCancelScan},                  // 22
      {"snapshot", &Controller::commandSnapshot},                      // 23
      {"snapshotPage", &Controller::commandSnapshotPage},              // 24
      {"snapshotReveal", &Controller::commandSnapshotReveal},          // 25
      {"snapshotSearch", &Controller::commandSnapshotSearch},          // 26
      {"snapshotEntry", &Controller::commandSnapshotEntry},            // 27
      {"filesSearch", &Controller::commandFilesSearch},                // 28
      {"filesPage", &Controller::commandFilesPage},                    // 29
      {"filesBranch", &Controller::commandFilesBranch},                // 30
      {"filesFolderLevel", &Controller::commandFilesBranch},           // 31
      {"filesPreviewImport", &Controller::commandFilesPreviewImport},  // 32
      {"importCatalogFiles", &Controller::commandImportCatalogFiles},  // 33
      {"duplicatesSearch", &Controller::commandDuplicatesSearch},      // 34
      {"duplicatesCancel", &Controller::commandDuplicatesCancel},      // 35
      {"duplicatesProgress", &Controller::commandDuplicatesProgress},  // 36
      {"duplicatesPage", &Controller::commandDuplicatesPage},          // 37
      {"duplicatesMembers", &Controller::commandDuplicatesMembers},    // 38
      {"draft", &Controller::commandDraft},                            // 39
      {"prepareBatch", &Controller::commandPrepareBatch},              // 40
      {"batchPage", &Controller::commandBatchPage},                    // 41
      {"importBatch", &Controller::commandImportBatch},                // 42
      {"readDraftBook", &Controller::commandReadDraftBook},            // 43
      {"cancelDraft", &Controller::commandCancelDraft},                // 44
      {"pickPoster", &Controller::commandPickPoster},                  // 45
      {"removePoster", &Controller::commandRemovePoster},              // 46
      {"saveMedia", &Controller::commandSaveMedia},                    // 47
      {"addDraftSource", &Controller::commandAddDraftSource},          // 48
      {"sourceSnapshotDisks", &Controller::commandSnapshotDisks},      // 49
      {"addSnapshotSource", &Controller::commandAddSnapshotSource},    // 50
      {"relinkMedia", &Controller::commandRelinkMedia},                // 51
      {"addMediaSource", &Controller::commandRelinkMedia},             // 52
      {"mergeMedia", &Controller::commandMergeMedia},                  // 53
      {"cancelRelink", &Controller::commandCancelRelink},              // 54
      {"deleteMedia", &Controller::commandDeleteMedia},                // 55
      {"saveTopic", &Controller::commandSaveTopic},                    // 56
      {"saveNote", &Controller::commandSaveNote},                      // 57
      {"rateMedia", &Controller::commandRateMedia},                    // 58
      {"markMediaFile", &Controller::commandMarkMediaFile},            // 59
      {"filePage", &Controller::commandFilePage},                      // 60
      {"openFile", &Controller::commandOpenFile},                      // 61
  };
  // The span takes its length from the array, so a new row needs no count to be adjusted.
  return rows;
}

namespace {

// Lets a request body with many elements (a selection of 100,000 locations) go on a worker when
// the request ends, however it ends: freeing its nodes would stall the main thread.
class LargeBodyRelease {
 public:
  // Keeps references only, so the runtime and the body must both outlive this guard; nothing is
  // measured or moved until the destructor runs.
  LargeBodyRelease(Runtime& runtime, json::Value& body) : runtime_(runtime), body_(body) {}
  // A copy would leave two guards releasing the same body.
  LargeBodyRelease(const LargeBodyRelease&) = delete;
  LargeBodyRelease& operator=(const LargeBodyRelease&) = delete;
  ~LargeBodyRelease() {
    if (!isLarge()) return;
    // Moving takes over the node tree without copying it. The shared pointer lets the job be
    // copied as a pointer, not as a whole tree.
    auto held = std::make_shared<json::Value>(std::move(body_));
    // Assigning null frees the tree inside the job, whichever thread drops the last reference;
    // that drop then frees just an empty value.
    runtime_.workers().submit(WorkPriority::utility, [held] { *held = nullptr; });
  }

 private:
  // Adds up the sizes of the arrays and objects directly inside the body, without descending
  // further. Two lists of 1,000 and 24 elements reach 1,024 and count as large; with 23 in the
  // second, the body is freed in place.
  bool isLarge() const {
    if (!body_.is_object()) return false;
    std::size_t elements = 0;
    for (const auto& member : body_) {
      if (member.is_structured()) elements += member.size();
    }
    return elements >= 1024;
  }

  Runtime& runtime_;
  json::Value& body_;
};

}  // namespace

// Takes both arguments by value so that they live in this coroutine's frame: the handler receives
// them by reference and may suspend before it ends.
Task<PageValue> Controller::execute(std::string command, json::Value body) {
  runtime.assertMainThread("Controller::execute");
  // Being a local, the guard is destroyed before the parameter it refers to, and after the awaited
  // handler has returned or thrown.
  LargeBodyRelease release(runtime, body);
  for (const CommandRow& row : commandTable()) {
    // Awaits the handler here instead of passing its task on, because the frame that holds
    // `command` and `body` must last until the handler is done.
    if (row.name == command) co_return co_await (this->*row.handler)(command, body);
  }
  throw BrisekError::missingItem();
}

PageBridge::Executor Controller::executor() {
  // Moves the body along, so a large selection is not copied on its way into the frame of
  // `execute`.
  return [this](std::string command, json::Value body) {
    return execute(std::move(command), std::move(body));
  };
}

}  // namespace brisek
