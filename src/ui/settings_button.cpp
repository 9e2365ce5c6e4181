#include "ui/settings_button.h"

#include "settings/pellmar_settings.h"
#include "ui/message_box.h"
#include "ui/server_settings_dialog.h"
#include "ui/ui_common.h"

void RunSettingsButton(QWidget* parent, const std::string& settingsFile) {
  TPellmarSettings settings;
  // A missing file leaves the defaults; the dialog then starts from them.
  settings.LoadFromFile(settingsFile);
  if (!ExecuteServerSettingsDialog(parent, settings)) return;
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
