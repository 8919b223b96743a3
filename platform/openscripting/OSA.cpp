/*
 * Forwards scripting calls to a component instance and hands its result back unchanged. Nothing is
 * checked, converted or kept here: ids and descriptors behind the out-pointers are written by the
 * component, and a bad instance is left to CallComponent to refuse.
 */
#include <OpenScripting/OSA.h>

OSAError OSALoad(ComponentInstance scriptingComponent, const AEDesc* scriptData, SInt32 modeFlags,
                 OSAID* resultingScriptID)
{
    return CallComponent(scriptingComponent, kOSASelectLoad, scriptData, modeFlags, resultingScriptID);
}

OSAError OSAExecuteEvent(ComponentInstance scriptingComponent, const AppleEvent* theAppleEvent, OSAID contextID,
                         SInt32 modeFlags, OSAID* resultingScriptValueID)
{
    // The component reads its arguments by position, so their order is part of the contract:
    // contextID is parameter 1 and the result pointer parameter 3.
    return CallComponent(scriptingComponent, kOSASelectExecuteEvent, theAppleEvent, contextID, modeFlags,
                         resultingScriptValueID);
}

OSAError OSAScriptError(ComponentInstance scriptingComponent, OSType selector, DescType desiredType,
                        AEDesc* resultingErrorDescription)
{
    return CallComponent(scriptingComponent, kOSASelectScriptError, selector, desiredType, resultingErrorDescription);
}

OSAError OSADisplay(ComponentInstance scriptingComponent, OSAID scriptValueID, DescType desiredType, SInt32 modeFlags,
                    AEDesc* resultingText)
{
    return CallComponent(scriptingComponent, kOSASelectDisplay, scriptValueID, desiredType, modeFlags, resultingText);
}

OSAError OSADispose(ComponentInstance scriptingComponent, OSAID scriptID)
{
    return CallComponent(scriptingComponent, kOSASelectDispose, scriptID);
}
