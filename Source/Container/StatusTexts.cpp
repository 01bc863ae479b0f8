// The texts the page reads from the container: status lines, its saved interface state and the
// signed-out reason. (The library folder, pluginsFolder, lives with the account folders.)
#include "Container/StatusTexts.h"
#include "Foundation/Account.h"
#include "Foundation/OutsideJson.h"
#include "Foundation/SignIn.h"

juce::String signedOutReason()
{
    if (Account::readAuth().token.isNotEmpty())
        return {};
    return Account::signedOutReason();
}

void StatusTexts::setError (const juce::String& text)
{
    const juce::ScopedLock sl (statusLock);
    statusError = text;
}

void StatusTexts::setInfo (const juce::String& text)
{
    const juce::ScopedLock sl (statusLock);
    statusInfo = text;
}

juce::String StatusTexts::error() const
{
    const juce::ScopedLock sl (statusLock);
    return statusError;
}

juce::String StatusTexts::info() const
{
    const juce::ScopedLock sl (statusLock);
    return statusInfo;
}

void StatusTexts::setUiState (const juce::String& text)
{
    if (text.length() > 4096)
        return;
    juce::var parsed;
    if (! OutsideJson::parse (text, parsed) || parsed.getDynamicObject() == nullptr || parsed.isArray())
        return;
    const auto oneLine = juce::JSON::toString (parsed, true);
    const juce::ScopedLock sl (uiLock);
    savedUi = oneLine;
}

juce::String StatusTexts::uiState() const
{
    const juce::ScopedLock sl (uiLock);
    return savedUi;
}
