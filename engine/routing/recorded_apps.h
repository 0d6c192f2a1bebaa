#pragma once
// Applications Windows keeps per-app audio settings for, read from its record
// in the current user's registry (never written): the ones worth offering to
// route before they play again, one per stable key.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/routing/app_record.h"
#include "platform/win/types.h"

std::vector<AppRecord> listRecordedApps(const std::vector<std::string>& excludedIdentities);
bool findRecordedApp(const std::string& identity, AppRecord& out);

// (device name, "C:") for every drive letter the system can name, A to Z.
std::vector<std::pair<WideString, WideString>> dosDeviceTable();
WideString dosPathOfDevicePath(const WideString& devicePath, const std::vector<std::pair<WideString, WideString>>& table);
// The packaged-app identity of an executable under the Windows apps folder; empty when none.
std::string windowsAppsIdentity(const std::string& packageFolder, const std::string& relativePath,
                                const std::string& manifest);
// The nearest AppxManifest.xml above the executable (at most 12 folders up):
// true when its package family is installed, with the identity family!Id when
// the manifest names the executable's application (else empty).
bool readPackageManifest(const WideString& exePath, const std::string& utf8ExePath,
                         const std::function<bool(const WideString&)>& installed, std::string& identity);
WideString parseManifestIdentity(const std::string& manifest);
bool packageFamilyInstalled(const WideString& family);
// UTF-8 to UTF-16 with invalid sequences refused; empty then.
WideString xmlTextToWide(const std::string& text);
std::string parseManifestApplication(const std::string& manifest, const std::string& relativePath);
std::string xmlAttributeValue(const std::string& tag, const std::string& name);
std::string xmlUnescape(const std::string& text);
// At most 1 MiB; empty when larger or unreadable.
std::string readWholeFile(const WideString& path);
