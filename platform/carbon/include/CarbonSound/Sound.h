#pragma once
// Sound resources. This host has no sound output: a well-formed 'snd ' resource is accepted as played
// (silently, at once); anything else is refused.

#include <MacErrors.h>
#include <MacTypes.h>

typedef struct SndChannel* SndChannelPtr;
typedef Handle SndListHandle;

enum : OSErr { badFormatErr = -206 };

// paramErr for a null or empty handle, badFormatErr when it is not a format 1 or 2 sound resource.
OSErr SndPlay(SndChannelPtr chan, SndListHandle sndHandle, Boolean async);
