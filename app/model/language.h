// The application's interface language is Russian, whatever the user's
// settings: the default locale, and Qt's own texts of standard buttons,
// panels and alerts. Set at every start; nothing is stored.
#pragma once

class QCoreApplication;

namespace velor::app {

// Before the application object exists.
void useRussianLocale();
// Once it exists; false when Qt's Russian translations are not installed
// (the standard texts then stay English).
bool installRussianTranslations(QCoreApplication& app);

}  // namespace velor::app
