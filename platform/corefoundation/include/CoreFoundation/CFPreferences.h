#pragma once
// Preferences per application and user, kept as property lists in the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config, then kinoport/Preferences). "AppleLanguages" and "AppleLocale" that
// nobody stored are answered from the environment (LANGUAGE, LC_ALL, LC_MESSAGES, LC_TIME, LANG).

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFString.h>

extern const CFStringRef& kCFPreferencesAnyApplication;
extern const CFStringRef& kCFPreferencesCurrentApplication;
extern const CFStringRef& kCFPreferencesAnyHost;
extern const CFStringRef& kCFPreferencesCurrentHost;
extern const CFStringRef& kCFPreferencesAnyUser;
extern const CFStringRef& kCFPreferencesCurrentUser;

// The application's value, else the value every application shares; null when neither exists.
CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID);
Boolean CFPreferencesGetAppBooleanValue(CFStringRef key, CFStringRef applicationID, Boolean* keyExistsAndHasValidFormat);
CFIndex CFPreferencesGetAppIntegerValue(CFStringRef key, CFStringRef applicationID, Boolean* keyExistsAndHasValidFormat);
// A null value removes the key. Changes reach the file with CFPreferencesAppSynchronize.
void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID);
// Writes pending changes and rereads the file; false when it cannot be written.
Boolean CFPreferencesAppSynchronize(CFStringRef applicationID);
CFPropertyListRef CFPreferencesCopyValue(CFStringRef key, CFStringRef applicationID, CFStringRef userName,
                                         CFStringRef hostName);
void CFPreferencesSetValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID, CFStringRef userName,
                           CFStringRef hostName);
Boolean CFPreferencesSynchronize(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName);
CFArrayRef CFPreferencesCopyKeyList(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName);
