/*
 * Ties the native condition's setup and teardown to the object's lifetime and forwards both
 * wake-ups.
 */
#include "LXCondition.h"
#include "LXMutex.h"

LXCondition::LXCondition() { LXConditionInit(&mCondition); }
LXCondition::~LXCondition() { LXConditionDestroy(&mCondition); }
void LXCondition::Signal() { LXConditionSignal(&mCondition); }
void LXCondition::Broadcast() { LXConditionBroadcast(&mCondition); }
