/*
 * Turns RPC status codes into thrown LExceptions, with a text fixed by the function called.
 */
#include "rpc/MxErrors.h"

#include "foundation/LException.h"

void MxThrowError(int32_t code) { ThrowLException(code, "MxError"); }
void MxThrowProtocolError() { ThrowLException(kMxErrProtocol, "MxError"); }
void MxThrowUnresolvableStub(int32_t code) { ThrowLException(code, "unresolvable stub"); }
