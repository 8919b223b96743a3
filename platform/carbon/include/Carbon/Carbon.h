#pragma once
// The Carbon stand-in as one header.

#include <CarbonCore/Aliases.h>
#include <CarbonCore/CFURLFSRef.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/Folders.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>
#include <CarbonCore/TextCommon.h>
#include <CarbonCore/TextUtils.h>
#include <CarbonCore/UnicodeUtilities.h>
#include <HIServices/Processes.h>
#include <LaunchServices/LaunchServices.h>
#include <MacErrors.h>
#include <MacTypes.h>
