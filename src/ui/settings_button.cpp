#include "ui/settings_button.h"

#include "settings/pellmar_settings.h"
#include "settings/settings_file_report.h"
#include "ui/message_box.h"
#include "ui/server_settings_dialog.h"
#include "ui/ui_common.h"

namespace {

// The changes of one value in words, "; " between them.
QString ChangeText(unsigned changes) {
  static const struct {
    unsigned bit;
    const char* text;
  } kTexts[] = {
      {kChangeMarkup, "символ «<» перед «/» или перед именем элемента будет опущен"},
      {kChangeEscapeWord, "слово вида «&lt» будет прочитано как символ"},
      {kChangeCodePage, "символы вне кодировки Windows-1251 будут заменены на «?»"},
      {kChangeEdgeBlanks, "пробелы в начале и в конце будут удалены"},
      {kChangeLineBreaks, "переводы строк будут записаны как CR LF"},
      {kChangeOther, "значение будет прочитано иначе"},
  };
  QString out;
  for (const auto& t : kTexts) {
    if ((changes & t.bit) == 0) continue;
    if (!out.isEmpty()) out += QStringLiteral("; ");
    out += QString::fromUtf8(t.text);
  }
  return out;
}

// One line of the question: where the value is, its key and what the save does to it.
QString ChangeLine(const TPellmarSettings& settings, const TUnsavableValue& v) {
  const QString where = v.Camera < 0 || v.Camera >= settings.Count()
                            ? QStringLiteral("общие настройки")
                            : QStringLiteral("камера «") + ToQ(settings.GetItem(v.Camera)->name) +
                                  QStringLiteral("»");
  return QStringLiteral("• ") + where + QStringLiteral(", ") + ToQ(v.Key) + QStringLiteral(": ") +
         ChangeText(v.Changes) + QStringLiteral("\n");
}

// Asks before a save that would store some values otherwise than held; true to save.
bool ConfirmUnsavable(QWidget* parent, const QString& lines) {
  if (lines.isEmpty()) return true;
  const QString text = QStringLiteral(
                           "Эти значения нельзя сохранить в файле настроек в точности "
                           "так, как они заданы:\n") +
                       lines + QStringLiteral("Сохранить с этими изменениями?");
  return QuestionBox(parent, QStringLiteral("Внимание"), text, false, true) == kMessageBoxYes;
}

}  // namespace

void RunSettingsButton(QWidget* parent, const std::string& settingsFile) {
  TPellmarSettings settings;
  // A missing file leaves the defaults; the dialog then starts from them. A file that is
  // there but not read is not offered for editing: saving would replace it by the defaults.
  const TSettingsFileReport report = LoadSettingsReport(settingsFile, settings);
  if (report.State == TSettingsFileState::Unreadable ||
      report.State == TSettingsFileState::TooLarge) {
    ErrorBox(parent, QStringLiteral("Ошибка"),
             (report.State == TSettingsFileState::TooLarge
                  ? QStringLiteral("Файл настроек ") + ToQ(settingsFile) +
                        QStringLiteral(" больше 16 МБ и не прочитан.")
                  : QStringLiteral("Не удалось прочитать файл настроек ") + ToQ(settingsFile) +
                        QStringLiteral(".")) +
                 QStringLiteral(" Настройки не открыты, чтобы не заменить файл настройками "
                                "по умолчанию."),
             false, false);
    return;
  }
  // Values read from the file that a save would change: the dialog's copies of the
  // settings already carry them changed, so they are taken now.
  QString lines;
  for (const TUnsavableValue& v : ValuesChangedBySave(settings)) lines += ChangeLine(settings, v);
  std::vector<TUnsavableValue> edited;
  if (!ExecuteServerSettingsDialog(parent, settings, &edited)) return;
  for (const TUnsavableValue& v : edited) {
    const QString line = ChangeLine(settings, v);
    if (!lines.contains(line)) lines += line;
  }
  if (!ConfirmUnsavable(parent, lines)) return;
  if (!settings.SaveToFile(settingsFile)) {
    // Asking for a restart would claim settings that were never written.
    ErrorBox(parent, QStringLiteral("Ошибка"),
             QStringLiteral("Не удалось сохранить настройки в файл ") + ToQ(settingsFile), false,
             false);
    return;
  }
  InformationBox(parent, QStringLiteral("Информация"),
                 QStringLiteral("Для активации новых настроек необходимо перезапустить сервер "
                                "видеонаблюдения."),
                 true, false);
}
